/*
 * Fills a Python module with an Elasticsearch-backed vector store for the mem0 engine: a row
 * model, a configuration model, the store class and a set of helper functions, built at run time
 * and set as module attributes by bind. The store methods are thin, reading their arguments by
 * position and handing them to functions from the store headers that do the work. Those that run
 * inside own_requests have the client's notices quieted and errors about an unusable index retold
 * as the store's state. Swapping the engine's configuration class is a separate step that needs
 * bind to have run, because install and restore find both the new class and the saved old one as
 * attributes of this module.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/mem0_sdk_elasticsearch.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace detail::elasticsearch;

namespace {

using detail::arg;
using detail::opt;
using detail::varkw;


// The lookup goes through the host's attribute cache, and nb::borrow takes a reference of its own,
// so the caller can keep or drop the result without touching the cached one.
nb::object builtin(const char* name) { return nb::borrow(host::cached_attr("builtins", name)); }

// Puts the class together the way a Python class statement would: ann becomes the annotations, ns
// the class body. The namespace gives none of the three fields a default, so a row has to be built
// with id, score and payload.
nb::object make_output_data() {
  nb::object typing = host::import("typing");
  nb::dict ann;
  ann["id"] = builtin("str");
  ann["score"] = builtin("float");
  ann["payload"] = typing.attr("Dict")[nb::make_tuple(builtin("str"), typing.attr("Any"))];
  nb::dict ns;
  // Rows hand the engine the payload objects the store read or wrote, not validated copies.
  nb::object check_payload = host::make_function(
      detail::spec(kModule, "_check_payload", "", {arg("cls"), arg("value")},
                   "OutputData._check_payload"),
      [](host::Args& a) -> nb::object {
        // The enumerators follow the order of the parameter list in the spec above and serve as
        // indexes into a. Reordering one without the other would silently read the wrong argument;
        // the same holds for the enums in the methods and helpers below.
        enum { kCls, kValue };
        nb::handle value = a[kValue];
        // A dict, or a subclass of it, goes back as the very same object, so a change made through
        // the row is seen by whoever else holds that dict. Other mappings are copied into a new
        // dict, and anything else is refused.
        if (nb::isinstance<nb::dict>(value)) return nb::borrow(value);
        if (host::is_mapping(value)) return builtin("dict")(value);
        host::raise_value_error("payload must be a mapping");
      });
  // A "plain" validator takes the place of pydantic's own check of the field. The Dict[str, Any]
  // annotation is therefore not enforced on the contents: a payload of {1: "a"} passes through
  // unchanged.
  ns["_check_payload"] = host::field_validator(check_payload, {"payload"}, "plain");
  ns["__doc__"] = "One row of the store: a document id, a score and the document's metadata.";
  return host::make_model("OutputData", nb::make_tuple(host::import_attr("pydantic", "BaseModel")),
                          ann, ns, kModule);
}

constexpr const char* kEngineConfigModule = "mem0.configs.vector_stores.elasticsearch";
constexpr const char* kEngineConfigName = "ElasticsearchConfig";

// The engine validates the store's section with a model that refuses undeclared fields; this one
// declares the store's extension keys, so they reach the store's constructor with the rest.
nb::object make_store_config() {
  // The base is whatever class the engine module holds under this name when the model is built.
  // Installing needs the finished model, so the first time through this is the engine's own class
  // and not the replacement.
  nb::object engine_config = host::import_attr(kEngineConfigModule, kEngineConfigName);
  nb::object any = host::import_attr("typing", "Any");
  nb::dict ann;
  nb::dict ns;
  for (std::string_view key : detail::elasticsearch::index_defaults::VORN_ES_KWARGS_KEYS) {
    // The size is passed along because a string_view need not end in a null byte.
    nb::str name(key.data(), key.size());
    // Typed as Any with a default of None, an extension key accepts any value here, and a key the
    // section leaves out reads as None on the validated model.
    ann[name] = any;
    ns[name] = nb::none();
  }
  // The engine hands the store its model's dump: a "use_ssl" or "port" the section left out must
  // stay left out, so the store's client follows the library's connection rule, not the model's
  // defaults (HTTPS, 9200 appended to a URL that names its scheme).
  nb::object optional = host::import_attr("typing", "Optional");
  ann["use_ssl"] = optional[builtin("bool")];
  ns["use_ssl"] = nb::none();
  ann["port"] = optional[builtin("int")];
  ns["port"] = nb::none();
  // The engine's own credential check, which knows no "Authorization" header: a header of the
  // section is credentials too (the library's client sends it), so that form builds the engine.
  ns["validate_auth"] = host::model_validator(
      host::make_function(
          detail::spec(kModule, "validate_auth", "", {arg("cls"), arg("values")},
                       "_ElasticsearchStoreConfig.validate_auth"),
          [](host::Args& a) -> nb::object {
            enum { kCls, kValues };
            nb::handle values = a[kValues];
            // Input that is not a mapping is passed on untouched, leaving pydantic to accept or
            // refuse it. The checks below look keys up and make sense only for a mapping.
            if (!host::is_mapping(values)) return nb::borrow(values);
            // Truthiness decides, so a key that is missing, None or an empty string counts as not
            // set. The validator runs in "before" mode and sees the raw section, ahead of any
            // field defaults.
            auto set = [&](const char* key) { return host::truthy(host::mapping_get(values, key)); };
            if (!set("cloud_id") && !set("host")) {
              throw nb::value_error("Either cloud_id or host must be provided");
            }
            // One of three forms is enough: an API key, a user together with a password, or an
            // authorization header. For example, a section with user "reader", no password and no
            // api_key fails the first two and passes only if its headers carry the authorization
            // entry.
            if (!set("api_key") && !(set("user") && set("password")) &&
                !detail::elasticsearch::has_authorization_header(values)) {
              // A ValueError raised inside a validator is gathered by pydantic into its validation
              // error, so the caller sees this text as part of that report.
              throw nb::value_error(
                  "Either api_key or user/password must be provided (or an 'Authorization' entry "
                  "of headers)");
            }
            return nb::borrow(values);
          }),
      "before");
  ns["__doc__"] = "The engine's Elasticsearch configuration with the store's extension keys.";
  return host::make_model("_ElasticsearchStoreConfig", nb::make_tuple(engine_config), ann, ns,
                          kModule);
}

// Makes the engine validate the store's section with _ElasticsearchStoreConfig. The class it
// replaced is kept on this module until _restore_engine_config_class puts it back; installing
// twice changes nothing.
void install_engine_config_class() {
  nb::object store = host::import(kModule);
  // Anything but None in the slot means the swap is already in place. Without this return a second
  // install would save the replacement as the previous class, and restoring could no longer bring
  // the engine's own class back.
  if (!nb::getattr(store, "_engine_config_replaced", nb::none()).is_none()) return;
  nb::object engine = host::import(kEngineConfigModule);
  // Has to be read before the next assignment overwrites it.
  nb::object previous = engine.attr(kEngineConfigName);
  // The swap rebinds a module attribute, so it reaches code that looks the class up through the
  // engine module afterwards. Code that imported the name earlier still holds the old class.
  engine.attr(kEngineConfigName) = store.attr("_ElasticsearchStoreConfig");
  store.attr("_engine_config_replaced") = previous;
}

// The counterpart of install_engine_config_class. It does nothing when no class is saved, so it
// may be called without an install before it, or twice in a row.
void restore_engine_config_class() {
  nb::object store = host::import(kModule);
  nb::object previous = nb::getattr(store, "_engine_config_replaced", nb::none());
  if (previous.is_none()) return;
  host::import(kEngineConfigModule).attr(kEngineConfigName) = previous;
  // Emptying the slot marks the swap as undone, which lets a later install work again.
  store.attr("_engine_config_replaced") = nb::none();
}

// A store method's requests are the library's own: the client's retry and back-off notices (and
// the node's "marked alive" after them) go to DEBUG; the operation's own lines tell a failure.
// `kIndexState` false: the method acts on the index itself (deletes it), and "no such index" is
// its true answer, not the store's state.
template <bool kIndexState = true, class Body>
auto own_requests(Body body) {
  // The body is captured by value because the returned lambda is stored with the class and
  // outlives this call.
  return [body](host::Args& a) -> nb::object {
    // Lives until the lambda is left, whether by return or by exception, so it also covers the
    // error handling below.
    detail::elasticsearch::OwnClientCalls quiet;
    if constexpr (!kIndexState) {
      return body(a);
    } else {
      try {
        return body(a);
      } catch (nb::python_error& e) {
        // The store's index gone or foreign is the store's state, told as such.
        nb::object state = unusable_index_error(a[0], e.value(), "memory.vector_store");
        // An invalid object means the error does not concern the state of the index. The bare
        // throw then passes the original Python error on with its type and traceback. The check is
        // given a[0], so this wrapper fits only functions whose first parameter is the store
        // itself.
        if (state.is_valid()) host::raise(state);
        throw;
      }
    }
  };
}

// Each method reads its arguments by the names of its parameter list.
nb::object make_store_class() {
  // Methods that are registered without own_requests, such as __init__ and the index body
  // builders, let their errors out as raised and do not quiet the client.
  detail::ClassBuilder c("ElasticsearchDB", kModule);
  c.method("__init__", {arg("self"), varkw("kwargs")}, [](host::Args& a) -> nb::object {
    enum { kSelf, kKwargs };
    init_store(a[kSelf], a[kKwargs]);
    return nb::none();
  });
  c.method("_primary_index_body", {arg("self")},
           [](host::Args& a) -> nb::object { return primary_body(a[0]); });
  c.method("_merged_primary_index_body", {arg("self")},
           [](host::Args& a) -> nb::object { return merged_primary_index_body(a[0]); });
  // The store instance is not consulted: the body is made from the vector size and distance given.
  c.method("_secondary_index_body", {arg("self"), arg("vector_size"), arg("distance")},
           [](host::Args& a) -> nb::object {
             enum { kSelf, kVectorSize, kDistance };
             return secondary_body(a[kVectorSize], a[kDistance]);
           });
  c.method("_refresh_collection", {arg("self")}, own_requests([](host::Args& a) -> nb::object {
    refresh_collection(a[0]);
    return nb::none();
  }));
  c.method("_note_entity_writes", {arg("self")}, [](host::Args& a) -> nb::object {
    mark_entity_writes(a[0]);
    return nb::none();
  });
  c.method("_show_pending_entity_writes", {arg("self")},
           own_requests([](host::Args& a) -> nb::object {
             show_pending_entity_writes(a[0]);
             return nb::none();
           }));
  c.method("_entity_entries_noted", {arg("self"), arg("memory_id")},
           own_requests([](host::Args& a) -> nb::object {
             return entity_entries_noted(a[0], a[1]);
           }));
  c.method("_entity_entries_noted_each", {arg("self"), arg("memory_ids")},
           own_requests([](host::Args& a) -> nb::object {
             return entity_entries_noted_each(a[0], a[1]);
           }));
  c.method("_note_entity_entries", {arg("self"), arg("memory_id"), arg("ids")},
           own_requests([](host::Args& a) -> nb::object {
             note_entity_entries(a[0], a[1], a[2]);
             return nb::none();
           }));
  // Skips self at a[0]; the note's id is worked out from the memory id alone.
  c.method("_entity_note_id", {arg("self"), arg("memory_id")},
           [](host::Args& a) -> nb::object { return shared::entity_note_id(a[1]); });
  c.method("_build_es_filter", {arg("self"), arg("filters")}, [](host::Args& a) -> nb::object {
    enum { kSelf, kFilters };
    return build_es_filter(a[kFilters]);
  });
  c.method("create_index", {arg("self")}, own_requests([](host::Args& a) -> nb::object {
    create_index(a[0]);
    return nb::none();
  }));
  c.method("create_col",
           {arg("self"), arg("name"), arg("vector_size"), opt("distance", nb::str("cosine"))},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kName, kVectorSize, kDistance };
             create_col(a[kSelf], a[kName], a[kVectorSize], a[kDistance]);
             return nb::none();
           }));
  c.method("insert", {arg("self"), arg("vectors"), opt("payloads"), opt("ids")},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kVectors, kPayloads, kIds };
             return insert(a[kSelf], a[kVectors], a[kPayloads], a[kIds]);
           }));
  // Both limit and top_k are handed on for search to settle between them. Extra keywords land in
  // kwargs and are not passed on, so an unknown option neither raises an error nor has an effect.
  c.method("search",
           {arg("self"), arg("query"), arg("vectors"), opt("limit", nb::int_(5)), opt("filters"),
            opt("top_k"), varkw("kwargs")},
           own_requests([](host::Args& a) -> nb::object {
             // The query text is part of the engine's interface; the embedding is what is searched.
             enum { kSelf, kQuery, kVectors, kLimit, kFilters, kTopK, kKwargs };
             return search(a[kSelf], a[kVectors], a[kLimit], a[kFilters], a[kTopK]);
           }));
  c.method("delete", {arg("self"), arg("vector_id")}, own_requests([](host::Args& a) -> nb::object {
    enum { kSelf, kVectorId };
    delete_document(a[kSelf], a[kVectorId]);
    return nb::none();
  }));
  c.method("delete_many", {arg("self"), arg("vector_ids")},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kVectorIds };
             return delete_many(a[kSelf], a[kVectorIds]);
           }));
  c.method("update", {arg("self"), arg("vector_id"), opt("vector"), opt("payload")},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kVectorId, kVector, kPayload };
             update_document(a[kSelf], a[kVectorId], a[kVector], a[kPayload]);
             return nb::none();
           }));
  c.method("touch_retrieved_at_many", {arg("self"), arg("vector_ids"), arg("retrieved_at")},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kVectorIds, kRetrievedAt };
             return touch_retrieved_at_many(a[kSelf], a[kVectorIds], a[kRetrievedAt]);
           }));
  c.method("get", {arg("self"), arg("vector_id")}, own_requests([](host::Args& a) -> nb::object {
    enum { kSelf, kVectorId };
    // This handler sits inside the one in own_requests. The original error is marked first, and
    // only then does the outer handler decide whether to raise an index state error in its place.
    try {
      return get_document(a[kSelf], a[kVectorId]);
    } catch (nb::python_error& e) {
      // The engine's update logs a failed read of its memory at ERROR before raising it on, to
      // the operation whose own line names the failure: one failure, one line.
      if (host::is_ordinary_error(e.value())) mem0_sdk_patches::mark_reported_to_host(e.value());
      throw;
    }
  }));
  c.method("list_cols", {arg("self")},
           own_requests([](host::Args& a) -> nb::object { return list_cols(a[0]); }));
  // With false, a missing index reaches the caller as the error the client raised, while the
  // client's notices are still quieted. The reset method is registered the same way.
  c.method("delete_col", {arg("self")}, own_requests<false>([](host::Args& a) -> nb::object {
    delete_col(a[0]);
    return nb::none();
  }));
  c.method("col_info", {arg("self"), arg("name")}, own_requests([](host::Args& a) -> nb::object {
    enum { kSelf, kName };
    return col_info(a[kSelf], a[kName]);
  }));
  // Unlike search, no number is set here as the default for limit. Extra keywords are accepted and
  // dropped in the same way.
  c.method("list",
           {arg("self"), opt("filters"), opt("limit"), opt("offset", nb::int_(0)), opt("top_k"),
            varkw("kwargs")},
           own_requests([](host::Args& a) -> nb::object {
             enum { kSelf, kFilters, kLimit, kOffset, kTopK, kKwargs };
             return list_documents(a[kSelf], a[kFilters], a[kLimit], a[kOffset], a[kTopK]);
           }));
  c.method("reset", {arg("self")}, own_requests<false>([](host::Args& a) -> nb::object {
    reset(a[0]);
    return nb::none();
  }));
  // Deriving from the engine's abstract store class makes isinstance checks against
  // VectorStoreBase hold for this store.
  nb::object base = host::import_attr("mem0.vector_stores.base", "VectorStoreBase");
  return c.build("The memory engine's vector store on one Elasticsearch index.",
                 nb::make_tuple(base));
}

void bind_helpers(nb::module_& m) {
  // Exposes the C++ helpers as plain module functions, so Python code can call the same logic the
  // store uses. They take their input as arguments, with no store instance, and are not wrapped in
  // own_requests.
  detail::ModuleFunctions fn(m, kModule);
  fn("_resolve_result_limit", "", {arg("limit"), arg("top_k"), arg("default_limit")},
     [](host::Args& a) {
       enum { kLimit, kTopK, kDefaultLimit };
       return resolve_result_limit(a[kLimit], a[kTopK], a[kDefaultLimit]);
     });
  fn("_deep_merge_dict", "", {arg("base"), arg("override")}, [](host::Args& a) -> nb::object {
    enum { kBase, kOverride };
    return deep_merge_dict(a[kBase], a[kOverride]);
  });
  fn("_pop_vorn_elasticsearch_kwargs", "", {arg("kwargs")},
     [](host::Args& a) -> nb::object { return pop_vorn_elasticsearch_kwargs(a[0]); });
  fn("_as_dict", "", {arg("value")}, [](host::Args& a) { return as_dict(a[0]); });
  fn("_unique_vector_ids", "", {arg("vector_ids")},
     [](host::Args& a) -> nb::object { return unique_vector_ids(a[0]); });
  fn("_bulk_delete_operations", "", {arg("collection_name"), arg("vector_ids")},
     [](host::Args& a) -> nb::object {
       enum { kCollectionName, kVectorIds };
       return bulk_delete_operations(a[kCollectionName], a[kVectorIds]);
     });
  fn("_bulk_delete_response_body", "", {arg("response")},
     [](host::Args& a) { return bulk_delete_response_body(a[0]); });
  fn("_validated_bulk_delete_items", "", {arg("response"), arg("vector_ids")},
     [](host::Args& a) -> nb::object {
       enum { kResponse, kVectorIds };
       return validated_bulk_delete_items(a[kResponse], a[kVectorIds]);
     });
  fn("_successful_bulk_delete_ids", "", {arg("response"), arg("vector_ids")},
     [](host::Args& a) -> nb::object {
       enum { kResponse, kVectorIds };
       return successful_bulk_delete_ids(a[kResponse], a[kVectorIds]);
     });
  fn("_metadata_mapping_properties", "", {arg("mapping"), arg("collection_name")},
     [](host::Args& a) {
       enum { kMapping, kCollectionName };
       return metadata_mapping_properties(a[kMapping], a[kCollectionName]);
     });
  // bind registers this function and its counterpart but calls neither, so loading the module
  // leaves the engine's configuration class as it was until a caller asks for the swap.
  fn("_install_engine_config_class", "", {}, [](host::Args&) -> nb::object {
    install_engine_config_class();
    return nb::none();
  });
  fn("_restore_engine_config_class", "", {}, [](host::Args&) -> nb::object {
    restore_engine_config_class();
    return nb::none();
  });
}

}  // namespace

void bind(nb::module_& m) {
  try {
    host::import("elasticsearch");
  } catch (nb::python_error& e) {
    // ModuleNotFoundError derives from ImportError, so a library that is not installed matches and
    // gets the installation hint. Any other error raised while importing is passed on unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    host::raise_bare(nb::handle(PyExc_ImportError)(
        "The 'elasticsearch' library is required. Please install it using 'pip install "
        "elasticsearch'."));
  }
  // Comes after the import check, so a missing library is reported with the hint above before
  // anything else is set up.
  remember_official_bulk();
  m.attr("logger") = host::get_logger(kModule).handle();
  m.attr("_BULK_DELETE_SUCCESS_STATUS") = nb::int_(kBulkDeleteSuccessStatus);
  m.attr("_BULK_UPDATE_NOT_FOUND_STATUS") = nb::int_(kNotFoundStatus);
  // The HTTP codes for OK and Created. A frozenset gives quick membership tests and cannot be
  // altered by code that reads it.
  m.attr("_BULK_UPDATE_SUCCESS_STATUSES") = builtin("frozenset")(nb::make_tuple(200, 201));
  m.attr("_UPDATE_RETRY_ON_CONFLICT") = nb::int_(kUpdateRetryOnConflict);
  m.attr("_RETRIEVED_AT_METADATA_KEY") = kRetrievedAtKey;
  m.attr("_RETRIEVED_AT_SCRIPT") = kRetrievedAtScript;
  m.attr("_METADATA_UPDATE_SCRIPT") = kMetadataUpdateScript;

  m.attr("OutputData") = make_output_data();
  m.attr("_ElasticsearchStoreConfig") = make_store_config();
  // None means nothing has been replaced yet; install and restore both test for it.
  m.attr("_engine_config_replaced") = nb::none();
  m.attr("_DEFERRED_REFRESH") = detail::elasticsearch::make_refresh_deferral_var();
  // Context variables hold a value per thread or asyncio task, so what one operation sets here is
  // not seen by others running beside it.
  m.attr("_READ_AHEAD") = host::context_var("vorn_memory_read_ahead");
  m.attr("_READ_AHEAD_SERVED") = host::context_var("vorn_memory_read_ahead_served");
  m.attr("_ENTITY_LOOKUPS") = host::context_var("vorn_memory_entity_lookups");
  m.attr("_REFRESH_POOL") = nb::none();
  // A fork carries only the calling thread into the child, so a pool inherited from the parent
  // would have no running workers there and work handed to it would wait forever.
  m.attr("_reset_refresh_pool_after_fork_in_child") = host::after_fork_in_child(
      kModule, "_reset_refresh_pool_after_fork_in_child",
      "In a forked child: drop the refresh threads the parent ran.",
      &reset_refresh_pool_after_fork);
  bind_helpers(m);
  m.attr("ElasticsearchDB") = make_store_class();
  // Reads the class back from the module, so it has to follow the assignment above.
  remember_own_list(m.attr("ElasticsearchDB"));
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
