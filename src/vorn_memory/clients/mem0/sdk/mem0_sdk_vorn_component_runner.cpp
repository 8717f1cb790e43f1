/*
 * Checks language-model components, sends engine requests through them and lends a memory
 * component's invokers the engine's response schema for a limited time. A request takes one of two
 * paths: a memory component gets a built request object, any other component gets plain keywords
 * cut down to what its run method accepts, and an awaitable result from either is resolved before
 * it is returned. The schema scope is separate from that call: it takes the locks of all invokers
 * concerned, then sets schemas, and undoes this in the opposite order. The signature cache, the
 * schema and the lock registry are attributes of the Python module, so bind must have run before
 * the code that looks them up.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_component_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner {

namespace {

using detail::arg;
using detail::kwonly;
using support::attr_or_none;
using support::is_callable;
using host::raise_value_error;

constexpr const char* kRunMethod = "run";
// filter_runtime_kwargs drops these so that runtime keywords cannot replace what the request sets.
// The check reads this array; the frozenset that bind publishes is a copy, and replacing it from
// Python changes nothing here.
constexpr const char* kReservedKeys[] = {"messages", "response_format", "tools", "tool_choice"};
// These are the numbers of Python's inspect.Parameter kinds. Positional-only (0) and *args (2)
// have no constant because neither can be passed by name.
constexpr int kPositionalOrKeyword = 1;
constexpr int kKeywordOnly = 3;
constexpr int kVarKeyword = 4;

// Looked up in the module at each use, so a value replaced from Python takes effect here as well.
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

bool is_memory_component(nb::handle obj) {
  return host::isinstance(obj,
                          host::import_attr("vorn_memory.llm.memory_component",
                                            "BaseMemoryLMComponent"));
}

// A key that is not text cannot equal a reserved name, so it is let through rather than rejected.
bool is_reserved(nb::handle key) {
  if (!host::is_text(key)) return false;
  for (const char* reserved : kReservedKeys) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), reserved) == 0) return true;
  }
  return false;
}

// Returns a new dict in every case, empty for None or an empty mapping, so invoke_lm_component can
// add its own keys without changing the caller's. For example, {"messages": m, "temperature": 0}
// becomes {"temperature": 0}.
nb::dict filter_runtime_kwargs(nb::handle runtime_kwargs) {
  nb::dict out;
  if (runtime_kwargs.is_none() || !host::truthy(runtime_kwargs)) return out;
  for (nb::handle item : runtime_kwargs.attr("items")()) {
    nb::handle key = item[0];
    if (!is_reserved(key)) out[key] = item[1];
  }
  return out;
}

// Python raises ValueError for callables that offer no signature, as some built-in ones do, and
// TypeError for objects it cannot inspect. Both become None, which filter_supported_kwargs reads
// as unknown, not as "accepts nothing". Other errors go on to the caller.
nb::object inspect_signature(nb::handle callable) {
  try {
    return host::cached_attr("inspect", "signature")(callable);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
    throw;
  }
}

// The cache is a Python lru_cache and needs a hashable argument, so the hash is tried first. A
// TypeError is taken to mean unhashable; another error raised by the object's own hash is passed
// on. A None result is cached like a signature.
nb::object get_signature(nb::handle callable) {
  if (PyObject_Hash(callable.ptr()) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();  // unhashable: inspected every time
    return inspect_signature(callable);
  }
  return module_attr("_get_callable_signature_cached")(callable);
}

// An unknown signature or a **kwargs parameter returns the given mapping itself, not a copy.
// Otherwise unsupported names are dropped without an error: for run(messages, *, tools), the
// keywords messages, tools and tool_choice become messages and tools.
nb::object filter_supported_kwargs(nb::handle callable, nb::handle kwargs) {
  nb::object signature = get_signature(callable);
  if (signature.is_none()) return nb::borrow(kwargs);
  nb::object parameters = signature.attr("parameters");
  std::vector<std::string> accepted;
  for (nb::handle p : parameters.attr("values")()) {
    int kind = nb::cast<int>(p.attr("kind"));
    if (kind == kVarKeyword) return nb::borrow(kwargs);
    if (kind == kPositionalOrKeyword || kind == kKeywordOnly) {
      accepted.push_back(host::utf8(p.attr("name")));
    }
  }
  nb::dict out;
  for (nb::handle item : kwargs.attr("items")()) {
    nb::handle key = item[0];
    if (!host::is_text(key)) continue;
    std::string name = host::utf8(key);
    if (std::find(accepted.begin(), accepted.end(), name) != accepted.end()) out[key] = item[1];
  }
  return out;
}

// Opens mappings and lists to any depth and drops the mapping keys. Other values are added whole,
// tuples and None included: {"a": [x, None], "b": y} gives x, None, y. The None entries are
// removed later by get_memory_component_invokers.
void flatten_into(nb::handle value, nb::list& out) {
  if (host::is_mapping(value)) {
    for (nb::handle v : value.attr("values")()) flatten_into(v, out);
  } else if (PyList_Check(value.ptr())) {
    for (nb::handle v : value) flatten_into(v, out);
  } else {
    out.append(value);
  }
}

nb::list flatten_lm_invokers(nb::handle value) {
  nb::list out;
  flatten_into(value, out);
  return out;
}

// Gives an empty list for a component that is not a memory component, or that lacks either
// attribute, so a schema scope over it takes no locks and changes nothing.
nb::list get_memory_component_invokers(nb::handle lm_component) {
  nb::list out;
  if (!is_memory_component(lm_component)) return out;
  nb::object primary;
  nb::object fallback;
  try {
    primary = lm_component.attr("lm_invoker");
    fallback = lm_component.attr("fallback_lms");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_AttributeError)) return out;
    throw;
  }
  nb::list all = flatten_lm_invokers(primary);
  for (nb::handle v : flatten_lm_invokers(fallback)) all.append(v);
  // Duplicates are found by identity, as the locks are keyed, so two invokers that merely compare
  // equal both stay. The bare pointers remain valid because the list being walked holds its
  // references.
  std::vector<PyObject*> seen;
  for (nb::handle v : all) {
    if (v.is_none() || std::find(seen.begin(), seen.end(), v.ptr()) != seen.end()) continue;
    seen.push_back(v.ptr());
    out.append(v);
  }
  return out;
}

// One re-entrant lock per invoker identity, in ascending identity order. The registry holds them
// weakly: an entry lives while some open scope holds its lock.
nb::list get_invoker_schema_locks(nb::handle invokers) {
  std::vector<nb::object> ordered;
  for (nb::handle v : invokers) ordered.push_back(nb::borrow(v));
  // A fixed order prevents deadlock: if one scope covers A then B and another B then A, both still
  // take the lower address first, so neither can hold what the other waits for while waiting
  // itself.
  std::sort(ordered.begin(), ordered.end(), [](const nb::object& a, const nb::object& b) {
    return reinterpret_cast<std::uintptr_t>(a.ptr()) < reinterpret_cast<std::uintptr_t>(b.ptr());
  });
  nb::object guard = module_attr("_SCHEMA_LOCK_REGISTRY_GUARD");
  nb::object registry = module_attr("_SCHEMA_LOCKS");
  nb::object rlock = host::import_attr("threading", "RLock");
  nb::list out;
  // Lookup and creation must be one step. Without the guard, two threads could both find no entry
  // and create two locks for one invoker, and their scopes would no longer exclude each other.
  guard.attr("acquire")();
  try {
    for (const nb::object& invoker : ordered) {
      nb::object key = nb::int_(reinterpret_cast<std::uintptr_t>(invoker.ptr()));
      nb::object lock = registry.attr("get")(key);
      if (lock.is_none()) {
        lock = rlock();
        registry[key] = lock;
      }
      // The returned list is what keeps a new lock alive, as the registry refers to it weakly.
      out.append(lock);
    }
  } catch (...) {
    // A guard left held would block every later scope at its own acquire.
    guard.attr("release")();
    throw;
  }
  guard.attr("release")();
  return out;
}

}  // namespace

// A callable run is demanded first, even of a memory component, although invoke_lm_component calls
// build_request and run_memory on that kind. After that, the first matching test accepts the
// object.
void validate_lm_component(nb::handle lm_component) {
  if (lm_component.is_none()) raise_value_error("lm_component must be provided");
  if (!is_callable(attr_or_none(lm_component, kRunMethod)))
    raise_value_error("lm_component must expose a callable 'run' method");
  if (is_memory_component(lm_component)) return;
  // Looked up at call time: without the inference library's type a callable run is the contract.
  nb::object lm_component_cls;
  try {
    lm_component_cls = host::import_attr("vorn_inference.component", "LMComponent");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return;
  }
  if (host::isinstance(lm_component, lm_component_cls)) return;
  // With the inference library present, run alone is not enough for a foreign object: it must have
  // a callable get_main as well.
  if (is_callable(attr_or_none(lm_component, "get_main"))) return;
  raise_value_error(
      "lm_component must be an LMComponent instance or expose a compatible component contract");
}

// Having both is refused before either is looked at. A lone invoker is accepted for being present;
// its interface is not checked here.
void validate_registered_lm_config(nb::handle lm_invoker, nb::handle lm_component) {
  bool has_invoker = !lm_invoker.is_none();
  bool has_component = !lm_component.is_none();
  if (has_invoker && has_component)
    raise_value_error("Only one of `lm_invoker` or `lm_component` may be provided");
  if (has_component) return validate_lm_component(lm_component);
  if (!has_invoker) raise_value_error("`lm_invoker` or `lm_component` parameter is required");
}

// The two paths treat missing values differently. A memory component's build_request receives
// every key, None included, with the runtime keywords nested under one of them. A plain run
// receives flat keywords, with an absent response_format or absent tools left out.
nb::object invoke_lm_component(nb::handle lm_component, nb::handle messages,
                               nb::handle response_format, nb::handle tools,
                               nb::handle tool_choice, nb::handle runtime_kwargs) {
  nb::object result;
  if (is_memory_component(lm_component)) {
    nb::dict kw;
    kw["messages"] = messages;
    kw["response_format"] = response_format;
    kw["tools"] = tools;
    kw["tool_choice"] = tool_choice;
    kw["runtime_kwargs"] = filter_runtime_kwargs(runtime_kwargs);
    nb::object request = host::call_kw(lm_component.attr("build_request"), kw);
    result = host::call_as_host(
        [&]() -> nb::object { return lm_component.attr("run_memory")(request); });
  } else {
    nb::object run = attr_or_none(lm_component, kRunMethod);
    if (!is_callable(run)) raise_value_error("lm_component must expose a callable 'run' method");
    // The reserved keys are gone at this point, so a tool_choice among the runtime keywords cannot
    // reach run when the request has no tools.
    nb::dict kw = filter_runtime_kwargs(runtime_kwargs);
    kw["messages"] = messages;
    if (!response_format.is_none()) kw["response_format"] = response_format;
    if (!tools.is_none()) {
      kw["tools"] = tools;
      kw["tool_choice"] = tool_choice;
    }
    // The component is host code, not the library's own work.
    result = host::call_as_host(
        [&]() -> nb::object { return host::call_kw(run, filter_supported_kwargs(run, kw)); });
  }
  // The value is tested, not the function, so an ordinary function that returns an awaitable is
  // handled like a coroutine function.
  if (host::is_awaitable(result)) {
    return mem0_sdk_vorn_inference_runtime::run_awaitable_sync(std::move(result));
  }
  return result;
}

// Takes all locks before reading or setting any schema, so what it sees as an invoker's own schema
// cannot be the loan of a scope in another thread. The locks are re-entrant: a nested scope in the
// same thread does not block, finds the outer loan in place and leaves it alone.
Mem0ResponseSchemaScope::Mem0ResponseSchemaScope(nb::handle lm_component) {
  nb::list invokers = get_memory_component_invokers(lm_component);
  locks_ = get_invoker_schema_locks(invokers);
  // Set before the first lock is taken, since leave() does nothing on a closed scope. If the third
  // acquire fails, held_ is 2 and just those two locks are released.
  open_ = true;
  try {
    for (nb::handle lock : locks_) {
      lock.attr("acquire")();  // releases the GIL while it waits
      ++held_;
    }
    nb::object schema = module_attr("_MEM0_RESPONSE_SCHEMA");
    for (nb::handle invoker : invokers) {
      nb::object before = attr_or_none(invoker, "response_schema");
      if (!before.is_none()) continue;  // the application's own schema stays
      nb::object setter = attr_or_none(invoker, "set_response_schema");
      if (!is_callable(setter)) continue;
      // Each invoker gets its own copy, so a change one makes to its schema does not reach the
      // others. The copy's identity is also how leave() recognises the loan.
      nb::object applied = host::deepcopy(schema);
      setter(applied);
      // Recorded after the setter has returned, so leave() undoes the calls that succeeded. The
      // value to restore is None here, because an invoker with a schema was skipped above.
      restorations_.append(nb::make_tuple(invoker, setter, before, applied));
    }
  } catch (...) {
    // C++ does not run the destructor of an object whose constructor throws, so the undoing has to
    // happen here. A second error from it is dropped to let the first one reach the caller.
    try {
      leave();
    } catch (...) {
    }
    throw;
  }
}

// An exception that left a destructor would end the process, so it is swallowed; call leave()
// directly to see restoration errors.
Mem0ResponseSchemaScope::~Mem0ResponseSchemaScope() {
  if (!open_) return;
  try {
    leave();
  } catch (...) {
  }
}

// Restores schemas while the locks are still held, so the next scope to get them does not meet a
// half-restored invoker. An error does not stop the loop: the first is kept and raised at the end.
// The flag is cleared at the start, so a second call, or the destructor afterwards, does nothing.
void Mem0ResponseSchemaScope::leave() {
  if (!open_) return;
  open_ = false;
  std::exception_ptr first_error;
  // The index is signed because the countdown ends at -1; with nothing to restore it starts there.
  for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(restorations_)) - 1; i >= 0; --i) {
    nb::object entry = restorations_[i];
    try {
      nb::object current = attr_or_none(entry[0], "response_schema");
      // An entry holds invoker, setter, earlier schema and lent copy. If the current schema is no
      // longer the lent object, someone has replaced it meanwhile and the replacement stays.
      if (current.is(entry[3])) entry[1](entry[2]);
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  while (held_ > 0) {
    // Lowered before the release, so it serves as the index (3 held locks give 2, 1, 0) and a
    // release that fails is not tried again.
    --held_;
    try {
      locks_[held_].attr("release")();
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  restorations_.clear();
  // Drops this scope's references to the locks, so registry entries no other scope uses can
  // disappear.
  locks_.clear();
  if (first_error) std::rethrow_exception(first_error);
}

namespace {

nb::dict typed(const char* type) {
  nb::dict d;
  d["type"] = type;
  return d;
}

nb::list texts(std::initializer_list<const char*> items) {
  nb::list out;
  for (const char* item : items) out.append(item);
  return out;
}

// One schema serves both fact extraction and memory updates. Both arrays are therefore required,
// and the one a request does not use comes back empty.
nb::dict mem0_response_schema() {
  nb::dict facts;
  facts["type"] = "array";
  facts["description"] = "Extracted facts. Return an empty array for memory-update requests.";
  facts["items"] = typed("string");

  nb::dict event = typed("string");
  event["enum"] = texts({"ADD", "UPDATE", "DELETE", "NONE"});
  nb::dict old_memory;
  // The key is required in each item, so null is what stands for "no previous text".
  old_memory["type"] = texts({"string", "null"});
  old_memory["description"] = "Previous memory text for UPDATE. Use null for ADD, DELETE, or NONE.";
  nb::dict item_properties;
  item_properties["id"] = typed("string");
  item_properties["text"] = typed("string");
  item_properties["event"] = event;
  item_properties["old_memory"] = old_memory;
  nb::dict item = typed("object");
  item["properties"] = item_properties;
  item["required"] = texts({"id", "text", "event", "old_memory"});
  item["additionalProperties"] = false;

  nb::dict memory;
  memory["type"] = "array";
  memory["description"] = "Memory actions. Return an empty array for fact-extraction requests.";
  memory["items"] = item;

  nb::dict properties;
  properties["facts"] = facts;
  properties["memory"] = memory;
  nb::dict schema;
  schema["title"] = "Mem0MemoryResponse";
  schema["type"] = "object";
  schema["properties"] = properties;
  schema["required"] = texts({"facts", "memory"});
  schema["additionalProperties"] = false;
  return schema;
}

using ScopeHolder = std::unique_ptr<Mem0ResponseSchemaScope>;

// The reference points into the capsule kept in _state and is valid as long as that attribute
// holds it. An empty holder means the scope is not open.
ScopeHolder& holder_of(nb::handle self) {
  return *static_cast<ScopeHolder*>(nb::cast<nb::capsule>(self.attr("_state")).data());
}

nb::object make_scope_class() {
  detail::ClassBuilder c("_Mem0ResponseSchemaScope", kModule);
  c.slots({"_lm_component", "_state"});
  c.method("__init__", {arg("self"), arg("lm_component")}, [](host::Args& a) -> nb::object {
    a[0].attr("_lm_component") = a[1];
    // The capsule owns the holder. If the Python object goes away without __exit__, deleting the
    // holder destroys the scope inside, which restores the schemas and releases the locks.
    a[0].attr("_state") = nb::capsule(new ScopeHolder(), [](void* p) noexcept {
      delete static_cast<ScopeHolder*>(p);
    });
    return nb::none();
  });
  c.method("__enter__", {arg("self")}, [](host::Args& a) -> nb::object {
    ScopeHolder& holder = holder_of(a[0]);
    if (holder) {
      host::raise(nb::borrow<nb::object>(PyExc_RuntimeError)(
          nb::str("the response-schema scope is already open")));
    }
    // If the constructor throws, the holder stays empty and the object can be entered again.
    // Entering may wait here for another thread's scope.
    holder = std::make_unique<Mem0ResponseSchemaScope>(a[0].attr("_lm_component"));
    return nb::none();
  });
  c.method("__exit__", {arg("self"), arg("exc_type"), arg("exc"), arg("tb")},
           [](host::Args& a) -> nb::object {
             // The scope is moved out first, so the object counts as closed even if leave()
             // raises. Without an open scope this does nothing. Returning False lets an exception
             // from the with block continue.
             ScopeHolder scope = std::move(holder_of(a[0]));
             if (scope) scope->leave();
             return nb::bool_(false);
           });
  return c.build("Scope that lends a memory component's invokers the engine's response schema.");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Runs language-model pipeline components for the memory engine.";
  m.attr("_RUN_METHOD_NAME") = kRunMethod;
  m.attr("_MESSAGES_KEY") = "messages";
  m.attr("_RESPONSE_FORMAT_KEY") = "response_format";
  m.attr("_TOOLS_KEY") = "tools";
  m.attr("_TOOL_CHOICE_KEY") = "tool_choice";
  nb::set reserved;
  for (const char* key : kReservedKeys) reserved.add(nb::str(key));
  m.attr("_RESERVED_RUNTIME_KWARGS") = host::cached_attr("builtins", "frozenset")(reserved);
  m.attr("_LMComponent") = host::import_attr("vorn_inference", "LMComponent");
  m.attr("_MEM0_RESPONSE_SCHEMA") = mem0_response_schema();
  // One guard and one registry for the whole module; scopes exclude each other only because they
  // share these two objects.
  m.attr("_SCHEMA_LOCK_REGISTRY_GUARD") = host::import_attr("threading", "Lock")();
  m.attr("_SCHEMA_LOCKS") = host::import_attr("weakref", "WeakValueDictionary")();

  detail::ModuleFunctions fn(m, kModule);
  fn("validate_lm_component",
     "Check that an object can serve as the memory engine's language-model component.",
     {arg("lm_component")}, [](host::Args& a) -> nb::object {
       validate_lm_component(a[0]);
       return nb::none();
     });
  fn("validate_registered_lm_config",
     "Check that exactly one of an invoker and a usable component is configured.",
     {arg("lm_invoker"), arg("lm_component")}, [](host::Args& a) -> nb::object {
       validate_registered_lm_config(a[0], a[1]);
       return nb::none();
     });
  nb::object none = nb::none();
  fn("invoke_lm_component",
     "Run one engine request through a language-model component and return its native output.",
     {kwonly("lm_component"), kwonly("messages"), kwonly("response_format", none),
      kwonly("tools", none), kwonly("tool_choice", nb::str("auto")),
      kwonly("runtime_kwargs", none)},
     [](host::Args& a) {
       // The numbers follow the order of the parameter list above; a parameter inserted there must
       // be inserted at the same place here.
       enum Param : size_t {
         kLmComponent, kMessages, kResponseFormat, kTools, kToolChoice, kRuntimeKwargs
       };
       return invoke_lm_component(a[kLmComponent], a[kMessages], a[kResponseFormat], a[kTools],
                                  a[kToolChoice], a[kRuntimeKwargs]);
     });
  fn("_filter_component_runtime_kwargs",
     "A copy of the runtime keywords without the keys a request sets itself.",
     {arg("runtime_kwargs")},
     [](host::Args& a) -> nb::object { return filter_runtime_kwargs(a[0]); });
  fn("_inspect_callable_signature", "The callable's signature, or None when it has none.",
     {arg("callable_obj")}, [](host::Args& a) { return inspect_signature(a[0]); });
  // Wraps the function registered just before, so it has to come after it. The cache keeps up to
  // 128 callables alive along with their signatures.
  m.attr("_get_callable_signature_cached") =
      host::import_attr("functools", "lru_cache")(nb::arg("maxsize") = 128)(
          m.attr("_inspect_callable_signature"));
  fn("_get_callable_signature", "The callable's signature through the cache, or None.",
     {arg("callable_obj")}, [](host::Args& a) { return get_signature(a[0]); });
  fn("_filter_supported_kwargs", "The keywords the callable accepts by name.",
     {arg("callable_obj"), arg("kwargs")},
     [](host::Args& a) { return filter_supported_kwargs(a[0], a[1]); });
  fn("_flatten_lm_invokers", "The values of an invoker, list or slot mapping, flattened.",
     {arg("value")}, [](host::Args& a) -> nb::object { return flatten_lm_invokers(a[0]); });
  fn("_get_memory_component_invokers",
     "A memory component's distinct invokers, primary ones first.", {arg("lm_component")},
     [](host::Args& a) -> nb::object { return get_memory_component_invokers(a[0]); });
  fn("_get_invoker_schema_locks", "The invokers' schema locks in ascending identity order.",
     {arg("invokers")},
     [](host::Args& a) -> nb::object { return get_invoker_schema_locks(a[0]); });
  m.attr("_Mem0ResponseSchemaScope") = make_scope_class();
  fn("use_mem0_response_schema",
     "A scope in which a memory component's invokers without a schema of their own answer in "
     "the engine's memory-response structure.",
     {arg("lm_component")}, [](host::Args& a) {
       // The class is looked up by name at each call, so a replacement set on the module is the
       // one used. Nothing is locked or changed until the returned object is entered.
       return host::import_attr(kModule, "_Mem0ResponseSchemaScope")(a[0]);
     });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner
