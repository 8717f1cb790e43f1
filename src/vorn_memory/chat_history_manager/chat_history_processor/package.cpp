/*
 * Gathers the two processor classes under one package name and lists them in `__all__`.
 */
#include "vorn_memory/chat_history_manager/chat_history_processor/package.hpp"

#include "host/host.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::package {

void bind(nb::module_& m) {
  m.doc() = "Chat history processors.";
  // Both processor modules must be importable by name at this point; the parent package therefore
  // binds them before it binds this one.
  host::reexport(m, host::import(lm_based_chat_history_processor::kModule),
                 {"LMBasedChatHistoryProcessor"});
  host::reexport(m, host::import(similarity_based_chat_history_processor::kModule),
                 {"SimilarityBasedChatHistoryProcessor"});
  nb::list all;
  all.append("LMBasedChatHistoryProcessor");
  all.append("SimilarityBasedChatHistoryProcessor");
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::package
