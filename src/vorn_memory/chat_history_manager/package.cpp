/*
 * Builds the chat history package and its submodules from a callback handed to the host's lazy
 * registration. The callback binds the submodules in dependency order, then fills the package
 * itself by re-exporting the manager class. If either step throws, the submodules registered so
 * far are removed and the error is passed on.
 */
#include "vorn_memory/chat_history_manager/package.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/chat_history_manager/chat_history_manager.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/package.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/schema/package.hpp"
#include "vorn_memory/chat_history_manager/schema/schema.hpp"

namespace vorn_memory::chat_history_manager::package {

namespace {

template <typename Bind>
void bind_module(nb::module_& root, const char* dotted, Bind bind) {
  nb::module_ m = host::submodule(root, dotted);
  bind(m);
}

// The order matters: the contract comes before the two processors, whose `bind` imports the base
// class from it, and the processors come before their package, which re-exports them. The schema
// module likewise precedes the schema package.
void build_modules(nb::module_& root) {
  namespace processors = chat_history_processor;
  bind_module(root, "vorn_memory.chat_history_manager.schema.schema", schema::schema::bind);
  bind_module(root, "vorn_memory.chat_history_manager.schema", schema::package::bind);
  bind_module(root, processors::chat_history_processor::kModule,
              processors::chat_history_processor::bind);
  bind_module(root, processors::lm_based_chat_history_processor::kModule,
              processors::lm_based_chat_history_processor::bind);
  bind_module(root, processors::similarity_based_chat_history_processor::kModule,
              processors::similarity_based_chat_history_processor::bind);
  bind_module(root, "vorn_memory.chat_history_manager.chat_history_processor",
              processors::package::bind);
  bind_module(root, chat_history_manager::kModule, chat_history_manager::bind);
}

// A failed build leaves no half-made submodule behind, so the next import starts afresh.
void forget_submodules(nb::module_& root) {
  nb::object modules = host::import_attr("sys", "modules");
  // The trailing dot limits the match to names below the package, sparing the package's own entry
  // and any sibling whose name merely starts alike.
  const std::string prefix = std::string(kPackage) + ".";
  std::vector<nb::object> stale;
  // `nb::list` copies the keys, and deletion waits for the second loop, so `sys.modules` is not
  // changed while it is being walked.
  for (nb::handle name : nb::list(modules)) {
    if (host::is_text(name) && host::utf8(name).rfind(prefix, 0) == 0)
      stale.push_back(nb::borrow(name));
  }
  for (const nb::object& name : stale) {
    if (PyDict_DelItem(modules.ptr(), name.ptr()) < 0) throw nb::python_error();
  }
  // The parent also holds the package as an attribute, which has to go along with the
  // `sys.modules` entries.
  if (nb::hasattr(root, "chat_history_manager")) nb::delattr(root, "chat_history_manager");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Chat history storage and retrieval over the SQL data store.";
  host::reexport(m, host::import(chat_history_manager::kModule), {"ChatHistoryManager"},
                 /*set_all=*/true);
}

void register_lazy(nb::module_& root) {
  host::register_lazy(root, kPackage, [](nb::module_& package) {
    // The lambda captures nothing and imports the root by name, because the outer `root` is a
    // reference that may no longer be valid when the callback runs.
    nb::module_ root = nb::borrow<nb::module_>(host::import("vorn_memory"));
    try {
      build_modules(root);
      bind(package);
    } catch (...) {
      forget_submodules(root);
      // Rethrown after the cleanup, so the importer sees the error that stopped the build.
      throw;
    }
  });
}

}  // namespace vorn_memory::chat_history_manager::package
