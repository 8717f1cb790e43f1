/*
 * Fills the schema package module with six names taken from the schema module, which is imported
 * during this call, so a failure of that import also fails the package.
 */
#include "vorn_memory/chat_history_manager/schema/package.hpp"

#include "host/host.hpp"
#include "vorn_memory/chat_history_manager/schema/schema.hpp"

namespace vorn_memory::chat_history_manager::schema::package {

void bind(nb::module_& m) {
  m.doc() = "Chat history tables, keys, operation kinds and message pairs.";
  host::reexport(m, host::import(schema::kModule),
                 {"ConversationModel", "MessageModel", "MessagePair", "OperationType", "Parameter",
                  "SchemaKey"},
                 /*set_all=*/true);
}

}  // namespace vorn_memory::chat_history_manager::schema::package
