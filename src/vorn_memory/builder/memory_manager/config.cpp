/*
 * Creates the two Python classes at bind time and publishes them on the module. A
 * MemoryManagerConfigBuilder collects provider sections in `_config` and engine options in
 * `_backend_options`; its section builders hold a reference back to it and write through
 * set_provider_config, set_backend_option and merge_backend_option. build() fills the required
 * sections that are still missing from the environment, checks the result, and hands it to
 * MemoryManagerConfig. Payloads are cloned on the way into the builder, into the configuration and
 * out of its getters, so the holders do not share one mapping.
 */
#include "vorn_memory/builder/memory_manager/config.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/rules.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/builder/memory_manager/sections.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/named_args.hpp"

namespace vorn_memory::builder::memory_manager::config {

namespace {

using detail::arg;
using detail::opt;

// The backend key's default: the enumeration member once the enumerations are loaded.
nb::object default_backend_key() {
  // Import and attribute failures mean the enumeration cannot be had yet, and the plain string
  // stands in for it; other errors go on to the caller. The constructor's signature default is
  // computed once, when the class is made, while each new builder calls this again, so one may
  // hold the string and the other the member.
  try {
    return host::import_attr("vorn_memory.enums", "MemoryProviderType").attr("MEM0");
  } catch (const nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return nb::str("mem0");
  }
}

nb::object shared_fn(const char* name) { return host::import_attr(shared::kModule, name); }

// Wrapping the value under its key lets the copy see the key path of the runtime fields.
nb::object clone_at(nb::handle key, nb::handle value) {
  // For the key "llm" and a value V this clones {"llm": V} and returns the entry under "llm", so
  // the caller gets the copied V without the wrapper.
  nb::dict wrapped;
  wrapped[key] = value;
  return shared::clone_memory_config_payload(wrapped)[key];
}

using detail::ClassBuilder;

nb::object config_class() {
  ClassBuilder c("MemoryManagerConfig", kModule);
  c.attr("__doc__",
         nb::str("Immutable configuration of a memory manager: sections, backend key, options."));
  detail::named_method(
      c, "__init__",
      {arg("self"), arg("config"), opt("backend_key", default_backend_key()),
       opt("backend_options", nb::none())},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::handle self = a["self"];
        self.attr("_config") = shared::clone_memory_config_payload(a["config"]);
        self.attr("_backend_key") = a["backend_key"];
        nb::handle options = a["backend_options"];
        // None and an empty mapping both end as a fresh {}, so get_backend_options has a mapping
        // to clone in either case. The sections above get no such default: `config` is a required
        // argument and goes straight to the clone.
        self.attr("_backend_options") = (options.is_none() || !host::truthy(options))
                                            ? nb::dict()
                                            : shared::clone_memory_config_payload(options);
        return nb::none();
      },
      "Keep private copies of the sections and the backend options.");
  nb::object builder =
      host::make_function({"builder",
                           "MemoryManagerConfig.builder",
                           kModule,
                           "Return a new, empty configuration builder.",
                           {arg("cls")}},
                          [](host::Args&) -> nb::object {
                            // Looked up at the time of the call because bind() makes this class
                            // before the builder class exists. `cls` is not used, so a subclass of
                            // the configuration also gets the plain builder.
                            return host::import_attr(kModule, "MemoryManagerConfigBuilder")();
                          });
  // The function is wrapped in Python's own classmethod type; without it, calling
  // MemoryManagerConfig.builder() on the class would leave the `cls` argument unfilled.
  c.attr("builder",
         nb::borrow<nb::object>(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(builder));
  c.method(
      "to_dict", {arg("self")},
      [](host::Args& a) -> nb::object {
        return shared::clone_memory_config_payload(a[0].attr("_config"));
      },
      "Return a copy of the sections.");
  c.method(
      "get_backend_key", {arg("self")},
      [](host::Args& a) -> nb::object { return a[0].attr("_backend_key"); },
      "Return the backend key.");
  c.method(
      "get_backend_options", {arg("self")},
      [](host::Args& a) -> nb::object {
        return shared::clone_memory_config_payload(a[0].attr("_backend_options"));
      },
      "Return a copy of the backend options.");
  return c.build();
}

// One row per required section: the key in `_config`, the provider name written with it, and the
// name of the function in the shared module that reads the options from the environment and takes
// no arguments.
struct DefaultSection {
  const char* section;
  const char* provider;
  const char* options_builder;
};
// The order is the order of reading, so with nothing set a store variable that is missing is
// reported before an embedding one. Reranker, guardrail and knowledge graph have no row and are
// never filled in by default.
constexpr DefaultSection kDefaultSections[] = {
    {"memory_store", "elasticsearch", "build_default_elasticsearch_config"},
    {"embedding", "vorn_inference", "build_default_openai_embedding_config"},
    {"llm", "vorn_inference", "build_default_openai_llm_config"},
};

nb::object builder_class() {
  ClassBuilder c("MemoryManagerConfigBuilder", kModule);
  c.attr("__doc__", nb::str("Fluent builder of a MemoryManagerConfig."));
  c.method(
      "__init__", {arg("self")},
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        // These three attributes are the builder's whole collected state; build() reads nothing
        // else. They must exist before a section builder writes, since the write methods change
        // the two mappings in place.
        self.attr("_config") = nb::dict();
        self.attr("_backend_key") = default_backend_key();
        self.attr("_backend_options") =
            shared_fn("default_resolver").attr("build_default_backend_options")();
        const char* sections = sections::kModule;
        // The section builders get this object as their root and keep it, so root and sections
        // refer to each other in a cycle.
        self.attr("memory_store") = host::import_attr(sections, "MemoryManagerStoreBuilder")(self);
        self.attr("embedding") = host::import_attr(sections, "MemoryManagerEmbeddingBuilder")(self);
        self.attr("llm") = host::import_attr(sections, "MemoryManagerLLMBuilder")(self);
        self.attr("reranker") = host::import_attr(sections, "MemoryManagerRerankerBuilder")(self);
        self.attr("guardrail") = host::import_attr(sections, "MemoryManagerGuardrailBuilder")(self);
        self.attr("knowledge_graph") =
            host::import_attr(sections, "MemoryManagerKnowledgeGraphBuilder")(self);
        return nb::none();
      },
      "Start with no sections and the engine's default backend options.");
  detail::named_method(
      c, "conversation_store_path", {arg("self"), arg("conversation_store_path")},
      [](const detail::NamedArgs& a) -> nb::object {
        // Validation comes before the options are touched, so a refused path leaves the earlier
        // one in place. The validator's result is stored, not the argument.
        nb::object path =
            shared_fn("validate_conversation_store_path")(a["conversation_store_path"]);
        nb::object options = a["self"].attr("_backend_options");
        options[default_resolver::CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY] = path;
        return nb::borrow(a["self"]);
      },
      "Keep the engine's history database at a local file path.");
  c.method(
      "build_config", {arg("self")},
      [](host::Args& a) -> nb::object {
        // This changes the builder: sections read from the environment stay in `_config`. A second
        // build on the same builder finds them there and does not read those variables again.
        a[0].attr("_apply_default_sections_from_env")();
        return shared::clone_memory_config_payload(a[0].attr("_config"));
      },
      "Fill missing required sections from the environment; copy the sections.");
  c.method(
      "build", {arg("self")},
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        nb::object sections = self.attr("build_config")();
        // The check runs after the defaults are filled in, so sections from the environment pass
        // through it like those the host wrote, and before construction, so a refusal yields no
        // configuration object.
        detail::rules::check_sections(sections, "memory.configure");
        nb::dict kwargs;
        kwargs["config"] = sections;
        kwargs["backend_key"] = self.attr("_backend_key");
        // Passed without a copy here because the constructor clones the options; the builder can
        // be changed and built again without altering a configuration already made.
        kwargs["backend_options"] = self.attr("_backend_options");
        return host::call_kw(host::import_attr(kModule, "MemoryManagerConfig"), nb::tuple(),
                               kwargs);
      },
      "Build the immutable configuration.");
  detail::named_method(
      c, "set_provider_config", {arg("self"), arg("section"), arg("provider"), arg("config")},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::dict section;
        section["provider"] = a["provider"];
        section["config"] = a["config"];
        // The clone is made before the assignment, so if it raises, the section stored earlier is
        // still there. A second call for the same section keeps nothing of the first: its provider
        // and its options are both replaced.
        nb::object copy = clone_at(a["section"], section);
        a["self"].attr("_config")[a["section"]] = copy;
        return nb::borrow(a["self"]);
      },
      "Store a copy of one provider section, replacing it whole.");
  detail::named_method(
      c, "set_backend_option", {arg("self"), arg("key"), arg("value")},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::object copy = clone_at(a["key"], a["value"]);
        a["self"].attr("_backend_options")[a["key"]] = copy;
        return nb::borrow(a["self"]);
      },
      "Store a copy of one backend option, replacing it.");
  detail::named_method(
      c, "merge_backend_option", {arg("self"), arg("key"), arg("value")},
      [](const detail::NamedArgs& a) -> nb::object {
        nb::object options = a["self"].attr("_backend_options");
        // A key that is not there gives None, which is not a mapping, so the first merge starts
        // from {}. This is how the knowledge graph's two halves, written by separate calls, come
        // to sit under one option.
        nb::object current = options.attr("get")(a["key"]);
        // A current value that is not a mapping is discarded, not merged into.
        nb::object base = host::is_mapping(current) ? current : nb::object(nb::dict());
        nb::object copy = clone_at(a["key"], shared::deep_merge_dicts(base, a["value"]));
        options[a["key"]] = copy;
        return nb::borrow(a["self"]);
      },
      "Merge a partial payload into one backend option.");
  c.method(
      "_apply_default_sections_from_env", {arg("self")},
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        for (const DefaultSection& d : kDefaultSections) {
          // Presence by key only: the environment of a section the host set is never read.
          if (host::contains(self.attr("_config"), std::string_view(d.section))) continue;
          nb::object options;
          try {
            // A section is written before the next is read. If the store succeeds and the
            // embedding fails, the store section remains, and a later attempt on this builder goes
            // on from the embedding.
            options = shared_fn(d.options_builder)();
          } catch (nb::python_error& e) {
            // Just a ValueError from the "llm" row gets the longer message. Failures of the store
            // and the embedding, and errors of other types, are passed on with their own type and
            // text.
            if (std::string_view(d.section) != "llm" || !e.matches(PyExc_ValueError)) throw;
            // A setting refused by its rule already names the variable and the rule.
            if (e.matches(host::import_attr("vorn_memory.errors", "MemoryConfigurationError")))
              throw;
            // A host that only stores verbatim memories (infer=False) never calls the model, yet
            // the section is required: say so, and what the least section is.
            host::raise_value_error(
                host::str(e.value()) +
                " (no \"llm\" section was set, so it is read from the environment; the section is "
                "required even when every add uses infer=False, which never calls the model: "
                "register any language-model invoker with builder.llm.register(...))");
          }
          // Written through the public method so that the options are cloned like a section set by
          // the host.
          self.attr("set_provider_config")(d.section, d.provider, options);
        }
        return nb::none();
      },
      "Fill each missing required section from the environment.");
  return c.build();
}

}  // namespace

void bind(nb::module_& m) {
  // The classes find each other by name when they are used, so the order of these two assignments
  // does not matter, but both must be set before a caller builds anything.
  m.attr("MemoryManagerConfig") = config_class();
  m.attr("MemoryManagerConfigBuilder") = builder_class();
  nb::list all;
  all.append("MemoryManagerConfig");
  all.append("MemoryManagerConfigBuilder");
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::config
