/*
 * Builds the host classes at bind time from short C++ lists: a namespace dict is filled first and
 * then handed to the class maker, both for the constant holders and for the tables. Table columns
 * pass through ColumnDef, which becomes a SQLAlchemy column stored under its attribute name. Both
 * tables inherit from the one base created in bind, so that base has to exist before either of
 * them. The data store, SQLAlchemy and inference modules are imported while bind runs, and an
 * error in any of these imports ends the binding.
 */
#include "vorn_memory/chat_history_manager/schema/schema.hpp"

#include <utility>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::chat_history_manager::schema::schema {

namespace {

using namespace nb::literals;

using Constants = std::vector<std::pair<const char*, const char*>>;

// A plain class of text constants (callers use the values directly as keys).
nb::object constants_class(const char* name, const char* doc, const Constants& members) {
  nb::dict ns;
  ns["__doc__"] = doc;
  for (const auto& [member, value] : members) ns[member] = value;
  return host::make_class(name, nb::tuple(), ns, kModule);
}

enum class Kind { Text, DateTime, Boolean };

struct ColumnDef {
  const char* name;
  Kind kind;
  bool primary_key = false;
  // Kept apart from `default_value` so that a default of None, as `feedback` and `source` have,
  // can be told from passing no default argument to the column.
  bool has_default = false;
  nb::object default_value{};
};

// Passes only the keywords that are set, leaving the rest to SQLAlchemy: `role` becomes
// `Column(String())` and `is_active` becomes `Column(Boolean(), default=True)`. The column gets no
// explicit name here; declarative mapping takes it from the attribute under which table_model
// stores the column.
nb::object make_column(nb::handle sa, const ColumnDef& def) {
  nb::object type;
  // A new Kind needs its own case, since `type` would otherwise stay a null object and reach the
  // column call that way.
  switch (def.kind) {
    case Kind::Text: type = sa.attr("String")(); break;
    case Kind::DateTime: type = sa.attr("DateTime")(); break;
    case Kind::Boolean: type = sa.attr("Boolean")(); break;
  }
  nb::dict kw;
  if (def.primary_key) kw["primary_key"] = true;
  // SQLAlchemy applies `default` when it builds an insert; it is not a default in the database
  // schema, so rows written by other means do not receive it.
  if (def.has_default) kw["default"] = def.default_value;
  nb::object column = host::call_kw(sa.attr("Column"), nb::make_tuple(type), kw);
  return column;
}

nb::object table_model(nb::handle base, const char* name, const char* table, const char* doc,
                       const std::vector<ColumnDef>& columns) {
  nb::object sa = host::import("sqlalchemy");
  nb::dict ns;
  ns["__doc__"] = doc;
  ns["__tablename__"] = table;
  // The namespace must be complete before the class is made, because declarative mapping reads the
  // columns while the class is created. A name listed twice would silently keep just its last
  // column.
  for (const ColumnDef& c : columns) ns[c.name] = make_column(sa, c);
  return host::make_class(name, nb::make_tuple(base), ns, kModule);
}

ColumnDef text(const char* name) { return {name, Kind::Text}; }
ColumnDef text_default(const char* name, nb::object value) {
  // These values fill ColumnDef by position (not a primary key, has a default), so reordering its
  // fields would change their meaning here and in flag_default_true.
  return {name, Kind::Text, false, true, std::move(value)};
}
ColumnDef flag_default_true(const char* name) {
  return {name, Kind::Boolean, false, true, nb::bool_(true)};
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Chat history tables and the vocabulary the manager and its processors share.";
  nb::object none = nb::none();

  nb::object base = host::import_attr("vorn_datastore", "declarative_base")();
  m.attr("Base") = base;

  m.attr("Parameter") = constants_class(
      "Parameter", "Keyword names of a chat history manager run.",
      {{"OPERATION", "operation"},
       {"CONVERSATION_ID", "conversation_id"},
       {"ORGANIZATION_ID", "organization_id"},
       {"USER_MESSAGE_ID", "user_message_id"},
       {"USER_MESSAGE", "user_message"},
       {"USER_METADATA", "user_metadata"},
       {"ASSISTANT_MESSAGE_ID", "assistant_message_id"},
       {"ASSISTANT_MESSAGE", "assistant_message"},
       {"ASSISTANT_METADATA", "assistant_metadata"},
       {"PARENT_ID", "parent_id"},
       {"IS_ACTIVE", "is_active"},
       {"SOURCE", "source"},
       {"FEEDBACK", "feedback"},
       {"PAIR_LIMIT", "pair_limit"},
       {"LAST_MESSAGE_ID", "last_message_id"}});

  // The values come from the same `key` constants that C++ code uses, so host and C++ callers
  // cannot drift apart in spelling.
  m.attr("SchemaKey") = constants_class("SchemaKey", "Keys of the message schema in the database.",
                                        {{"ID", key::ID},
                                         {"CONVERSATION_ID", key::CONVERSATION_ID},
                                         {"ORGANIZATION_ID", key::ORGANIZATION_ID},
                                         {"ROLE", key::ROLE},
                                         {"CONTENT", key::CONTENT},
                                         {"PARENT_ID", key::PARENT_ID},
                                         {"CREATED_TIME", key::CREATED_TIME},
                                         {"UPDATED_TIME", key::UPDATED_TIME},
                                         {"IS_ACTIVE", key::IS_ACTIVE},
                                         {"METADATA", key::METADATA},
                                         {"FEEDBACK", key::FEEDBACK},
                                         {"SOURCE", key::SOURCE},
                                         {"ATTACHMENTS", key::ATTACHMENTS}});

  // SQLAlchemy reserves the attribute name `metadata` on declarative classes, so the underscore in
  // `metadata_` must stay. A message inserted without metadata gets the text "{}", which still
  // parses as a JSON object.
  m.attr("MessageModel") = table_model(
      base, "MessageModel", "messages",
      "One chat message, a node of the conversation's parent-linked tree.",
      {{"id", Kind::Text, /*primary_key=*/true},
       text("conversation_id"),
       text("organization_id"),
       text("role"),
       text("content"),
       text("parent_id"),
       {"created_time", Kind::DateTime},
       flag_default_true("is_active"),
       text_default("feedback", none),
       text_default("source", none),
       text_default("metadata_", nb::str("{}"))});

  // A new conversation counts as active and anonymized unless the insert says otherwise. Its
  // metadata defaults to None, not to "{}" as for a message, so readers of this column must handle
  // None.
  m.attr("ConversationModel") =
      table_model(base, "ConversationModel", "conversations", "One conversation.",
                  {{"id", Kind::Text, /*primary_key=*/true},
                   text("user_id"),
                   text("chatbot_id"),
                   text("organization_id"),
                   text("title"),
                   {"created_time", Kind::DateTime},
                   {"updated_time", Kind::DateTime},
                   flag_default_true("is_active"),
                   flag_default_true("is_anonymized"),
                   text_default("old_username", none),
                   text_default("metadata_", none)});

  nb::object operation_type = host::make_str_enum(
      "OperationType", {{"RETRIEVE", "retrieve"}, {"STORE", "store"}}, kModule);
  operation_type.attr("__doc__") = "Operation of a chat history manager run.";
  m.attr("OperationType") = operation_type;

  nb::object message = host::import_attr("vorn_inference", "Message");
  // Calls the class method directly to get what `tuple[Message, Message]` gives in Python. The
  // result is an alias for annotations and checks no element at run time.
  m.attr("MessagePair") = nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))
                              .attr("__class_getitem__")(nb::make_tuple(message, message));
}

}  // namespace vorn_memory::chat_history_manager::schema::schema
