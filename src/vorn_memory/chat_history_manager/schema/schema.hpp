// Tables and vocabulary of the chat history: the "messages" and "conversations" table models, the
// request keys and column names, the operation kinds and the message pair.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::schema::schema {

inline constexpr const char* kModule = "vorn_memory.chat_history_manager.schema.schema";

// Column names, as the manager uses them in filters, update values and row mappings.
namespace key {
inline constexpr const char* ID = "id";
inline constexpr const char* CONVERSATION_ID = "conversation_id";
inline constexpr const char* ORGANIZATION_ID = "organization_id";
inline constexpr const char* ROLE = "role";
inline constexpr const char* CONTENT = "content";
inline constexpr const char* PARENT_ID = "parent_id";
inline constexpr const char* CREATED_TIME = "created_time";
inline constexpr const char* UPDATED_TIME = "updated_time";
inline constexpr const char* IS_ACTIVE = "is_active";
inline constexpr const char* METADATA = "metadata_";
inline constexpr const char* FEEDBACK = "feedback";
inline constexpr const char* SOURCE = "source";
inline constexpr const char* ATTACHMENTS = "attachments";
}  // namespace key

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::schema::schema
