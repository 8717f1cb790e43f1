/*
 * Keeps chat turns as rows in a SQL data store and rebuilds a conversation from them by following
 * parent links. A write stores a question and its reply together, the reply naming the question as
 * parent, with creation times forced to increase within the conversation. A read loads the active
 * rows newest first, picks a starting message, walks back through the parents, then groups the
 * result into pairs that an optional processor may condense. The steps call each other through
 * attributes of the Python object, so the bound method names matter here. The branch walk and the
 * pairing are plain C++ over indices.
 */
#include "vorn_memory/chat_history_manager/chat_history_manager.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/host.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/schema/schema.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::chat_history_manager::chat_history_manager {

namespace {

namespace cs = clients::mem0::client_support;
namespace key = schema::schema::key;
using detail::arg;
using detail::opt;
using detail::varkw;

// Used both as the class name and as the module attribute under which bind publishes the class.
constexpr const char* kClass = "ChatHistoryManager";
constexpr const char* kSchema = "vorn_memory.chat_history_manager.schema";

// The lookup happens when a request needs the class, not when bind runs.
nb::object schema_attr(const char* name) { return host::import_attr(kSchema, name); }
nb::object message_role(const char* member) {
  return host::import_attr("vorn_inference", "MessageRole").attr(member);
}

using host::call_kw;

// Builds a new list on each call, so a caller may extend its result: retrieve_branch appends the
// ordering column to its own copy without changing what the next read asks for.
nb::list text_list(std::initializer_list<const char*> items) {
  nb::list out;
  for (const char* item : items) out.append(item);
  return out;
}

// These are the columns retrieve_branch needs to link rows and build messages. The creation time
// is left out, which is why the ordering column has to be added separately there.
nb::list target_columns() {
  return text_list({key::ID, key::ROLE, key::CONTENT, key::PARENT_ID, key::METADATA});
}

// A pair limit as a count; integers beyond the 64-bit range saturate.
long long pair_limit_of(nb::handle value) { return host::saturating_index(value); }

std::optional<std::string> text_of(nb::handle value) { return host::utf8_if_text(value); }

// The list key decides how the caller sees the problem: "missing_fields" for absent values,
// "invalid_fields" for values that are present but unusable. Control does not come back, so
// callers need no return after it.
[[noreturn]] void raise_input_error(const char* list_key, nb::list fields) {
  nb::dict debug_info;
  debug_info["class_name"] = "ChatHistoryInputError";
  debug_info[list_key] = fields;
  nb::dict kw;
  kw["debug_info"] = debug_info;
  host::raise(
      call_kw(host::import_attr("vorn_memory.errors", "ChatHistoryInputError"), nb::tuple(), kw));
}

// The time carries its zone. Python refuses to order an aware time against a naive one, so stored
// times go through as_utc before later_than compares them with this.
nb::object utc_now() {
  nb::object datetime = host::import("datetime");
  return datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
}

// The JSON text a new row stores in "metadata_"; no metadata (none or empty) is "{}".
nb::object metadata_text(nb::handle metadata) {
  // The truth test sends None and an empty dict down the same path, so a new row gets valid JSON
  // text that decode_metadata can load again.
  if (!host::truthy(metadata)) return nb::str("{}");
  return host::text(host::json_dumps(metadata));
}

// The UUID is turned into text because parent links are matched as strings when a branch is
// walked.
nb::object fresh_id() { return nb::str(host::import_attr("uuid", "uuid4")()); }

// ---- dispatch ----------------------------------------------------------------------------------

host::Coro run(nb::object self, nb::dict request) {
  // Only the presence of the key is tested, so a None value passes here; store makes its own check
  // of the conversation id. The loop stops at the first absent key, so an error from here names
  // one field.
  for (const char* required : {"conversation_id", "organization_id"}) {
    if (!request.contains(required)) raise_input_error("missing_fields", text_list({required}));
  }
  nb::object operation_type = schema_attr("OperationType");
  // Absent optional keys become None, which lets the code below treat "not given" and "given as
  // None" alike. The lambda refers to the request held in the coroutine frame, so it stays valid
  // across the awaits.
  auto get = [&](const char* name) -> nb::object {
    return request.contains(name) ? nb::object(request[name]) : nb::object(nb::none());
  };
  nb::object operation = get("operation");
  // An absent operation is None at this point and is therefore reported as invalid, not missing.
  // Plain text naming an operation is refused too, unless it is an instance of the enum.
  if (!host::isinstance(operation, operation_type)) {
    raise_input_error("invalid_fields", text_list({"operation"}));
  }
  nb::object user_message = get("user_message");

  if (operation.equal(operation_type.attr("RETRIEVE"))) {
    nb::object pair_limit = get("pair_limit");
    // The default has to be applied here because the keyword is passed on explicitly, so the
    // default in the bound signature of retrieve would not replace a None.
    if (pair_limit.is_none()) pair_limit = nb::int_(DEFAULT_PAIR_LIMIT);
    nb::dict kw;
    kw["conversation_id"] = request["conversation_id"];
    kw["organization_id"] = request["organization_id"];
    kw["user_message"] = user_message;
    kw["pair_limit"] = pair_limit;
    kw["last_message_id"] = get("last_message_id");
    nb::object history = co_await call_kw(self.attr("retrieve"), nb::tuple(), kw);
    co_return history;
  }
  if (operation.equal(operation_type.attr("STORE"))) {
    nb::object assistant_message = get("assistant_message");
    // Both messages are tested before raising, so one error can name both. The truth test means
    // empty text counts as missing.
    nb::list missing;
    if (!host::truthy(user_message)) missing.append("user_message");
    if (!host::truthy(assistant_message)) missing.append("assistant_message");
    if (missing.size()) raise_input_error("missing_fields", missing);
    nb::object is_active = get("is_active");
    // Only None selects the default; an explicit False is kept and stores a pair that retrieval
    // will not read, since it filters on active rows.
    if (is_active.is_none()) is_active = nb::bool_(true);
    nb::dict kw;
    kw["conversation_id"] = request["conversation_id"];
    kw["organization_id"] = request["organization_id"];
    kw["user_message"] = user_message;
    kw["assistant_message"] = assistant_message;
    kw["user_message_id"] = get("user_message_id");
    kw["assistant_message_id"] = get("assistant_message_id");
    kw["parent_id"] = get("parent_id");
    kw["is_active"] = is_active;
    kw["feedback"] = get("feedback");
    kw["source"] = get("source");
    kw["user_metadata"] = get("user_metadata");
    kw["assistant_metadata"] = get("assistant_metadata");
    co_await call_kw(self.attr("store"), nb::tuple(), kw);
  }
  co_return nb::none();
}

// ---- writes ------------------------------------------------------------------------------------

nb::object message_row(nb::handle model, nb::handle id, nb::handle conversation_id,
                       nb::handle organization_id, nb::handle role, nb::handle content,
                       nb::handle parent_id, nb::handle created_time, nb::handle is_active,
                       nb::handle feedback, nb::handle source, nb::handle metadata) {
  nb::dict kw;
  kw[key::ID] = id;
  kw[key::CONVERSATION_ID] = conversation_id;
  kw[key::ORGANIZATION_ID] = organization_id;
  kw[key::ROLE] = role;
  kw[key::CONTENT] = content;
  kw[key::PARENT_ID] = parent_id;
  kw[key::CREATED_TIME] = created_time;
  kw[key::IS_ACTIVE] = is_active;
  kw[key::FEEDBACK] = feedback;
  kw[key::SOURCE] = source;
  kw[key::METADATA] = metadata;
  return call_kw(model, nb::tuple(), kw);
}

// Filled by position in bind, and the fields share one type, so a changed order would compile and
// put values in the wrong columns. Passing it by value keeps the objects alive in the coroutine
// frame.
struct StoreArgs {
  nb::object conversation_id, organization_id, user_message, assistant_message, user_message_id,
      assistant_message_id, parent_id, is_active, feedback, source, user_metadata,
      assistant_metadata;
};

// Declared early because read_message_rows uses it ahead of its definition.
nb::object query_filter(nb::dict conditions);

// A stored time as an aware UTC time: SQL stores keep the wall clock and may give it back naive.
// Anything else (a store that gives text back) is no stamp: the clock alone decides then.
nb::object as_utc(nb::handle value) {
  if (value.is_none() || !nb::hasattr(value, "tzinfo") || !nb::hasattr(value, "astimezone")) {
    return nb::none();
  }
  nb::object utc = host::import("datetime").attr("timezone").attr("utc");
  // A naive time only gets the zone attached, because astimezone would read it as local time and
  // shift it. So a naive 10:00 becomes 10:00 UTC, while 12:00 at +02:00 is converted below to
  // 10:00 UTC.
  if (value.attr("tzinfo").is_none()) {
    nb::dict kw;
    kw["tzinfo"] = utc;
    return call_kw(value.attr("replace"), nb::tuple(), kw);
  }
  return value.attr("astimezone")(utc);
}

// `now`, or one microsecond after `floor` when the clock has not moved past it.
nb::object later_than(nb::object now, nb::handle floor) {
  // Equality is not enough: with both at 10:00:00.000000 the result is 10:00:00.000001. If the
  // clock has stepped back to 09:59, the result still follows the floor, not the clock.
  if (floor.is_none() || host::truthy(now.attr("__gt__")(floor))) return now;
  nb::dict step;
  step["microseconds"] = 1;
  return floor.attr("__add__")(call_kw(host::import_attr("datetime", "timedelta"), nb::tuple(),
                                       step));
}

// The message rows matching the conditions, read with the given query options, as records.
nb::list read_message_rows(nb::handle self, nb::dict conditions, nb::dict option_kw) {
  // The shared read path for message rows. The "records" orientation gives one dict per row, which
  // is what lets callers index a row by column name.
  nb::dict read_kw;
  read_kw["filters"] = query_filter(conditions);
  read_kw["options"] =
      call_kw(host::import_attr("vorn_datastore", "QueryOptions"), nb::tuple(), option_kw);
  nb::object result = call_kw(self.attr("data_store").attr("read"),
                              nb::make_tuple(schema_attr("MessageModel")), read_kw);
  nb::dict to_dict_kw;
  to_dict_kw["orient"] = "records";
  return nb::list(call_kw(result.attr("to_dict"), nb::tuple(), to_dict_kw));
}

// The creation time of the conversation's newest row, or None for a conversation with none.
nb::object newest_created_time(nb::handle self, nb::handle conversation_id) {
  // The conversation id is the only condition, so inactive rows count as well. A new row is
  // thereby stamped after rows that retrieval itself would skip.
  nb::dict conditions;
  conditions[key::CONVERSATION_ID] = conversation_id;
  nb::dict option_kw;
  option_kw["columns"] = text_list({key::CREATED_TIME});
  option_kw["order_by"] = key::CREATED_TIME;
  option_kw["order_desc"] = true;
  option_kw["limit"] = 1;
  nb::list rows = read_message_rows(self, conditions, option_kw);
  if (rows.size() == 0) return nb::none();
  // If the stored value is not a datetime this is None, and later_than then returns the clock time
  // unchanged.
  return as_utc(rows[0][key::CREATED_TIME]);
}

// Two unrelated exception classes are tested because a store may raise SQLAlchemy's wrapper or let
// the sqlite3 driver's own error through. Errors of other types are passed on by store unexamined.
bool is_integrity_error(const nb::python_error& e) {
  return e.matches(host::cached_attr("sqlalchemy.exc", "IntegrityError")) ||
         e.matches(host::cached_attr("sqlite3", "IntegrityError"));
}

// Searches by id alone, across conversations and including inactive rows, because a clash may come
// from a message the caller's conversation does not contain.
bool message_exists(nb::handle self, nb::handle id) {
  nb::dict conditions;
  conditions[key::ID] = id;
  nb::dict option_kw;
  option_kw["columns"] = text_list({key::ID});
  option_kw["limit"] = 1;
  return read_message_rows(self, conditions, option_kw).size() > 0;
}

// Which of the pair's ids is already stored (or given twice): its parameter name, else null.
const char* taken_message_id(nb::handle self, nb::handle user_id, nb::handle assistant_id) {
  // Equal ids are tested first: the failed pair left no rows behind, so a lookup would not find an
  // id that clashed only with its twin. If both ids are already stored, the user's is the one
  // named.
  if (user_id.equal(assistant_id)) return "assistant_message_id";
  if (message_exists(self, user_id)) return "user_message_id";
  if (message_exists(self, assistant_id)) return "assistant_message_id";
  return nullptr;
}

// Message ids are the caller's own keys, not content: the message names the one that is taken.
[[noreturn]] void refuse_taken_id(const char* field, nb::handle id) {
  // The field name goes into the debug data in the same shape as other input errors, and the error
  // type lets a caller tell a taken id from other invalid fields.
  nb::dict debug_info;
  debug_info["class_name"] = "ChatHistoryInputError";
  debug_info["error_type"] = "DuplicateMessageId";
  debug_info["invalid_fields"] = text_list({field});
  nb::dict kw;
  kw["message"] = host::text("The chat history request is invalid: " + std::string(field) + " '" +
                             host::utf8(host::to_text(id)) +
                             "' names a message that is already stored; pass a new id or none.");
  kw["debug_info"] = debug_info;
  host::raise_bare(
      call_kw(host::import_attr("vorn_memory.errors", "ChatHistoryInputError"), nb::tuple(), kw));
}

// Never suspends: the data store is called directly.
host::Coro store(nb::object self, StoreArgs a) {
  // Rows without a conversation would be written where no retrieval ever reads them.
  if (a.conversation_id.is_none() || (host::is_text(a.conversation_id) &&
                                      host::is_blank(a.conversation_id))) {
    raise_input_error("invalid_fields", text_list({"conversation_id"}));
  }
  // The roles are stored by their enum value, which retrieve_branch turns back into a member by
  // calling the enum with it.
  nb::object model = schema_attr("MessageModel");
  nb::object user_role = message_role("USER").attr("value");
  nb::object assistant_role = message_role("ASSISTANT").attr("value");

  // Checked before anything is read or written: metadata that cannot be stored fails the call.
  nb::object user_metadata = metadata_text(a.user_metadata);
  nb::object assistant_metadata = metadata_text(a.assistant_metadata);
  // An empty id counts as not given. The final id is settled here because the assistant row needs
  // it as its parent.
  nb::object user_id = host::truthy(a.user_message_id) ? a.user_message_id : fresh_id();
  // Without a parent the pair hangs off the conversation id, which ends the backward walk as long
  // as no message has that id. A second pair stored without a parent therefore starts a branch of
  // its own, and retrieval from it does not reach the first pair.
  nb::object user_parent = host::truthy(a.parent_id) ? a.parent_id : a.conversation_id;
  // Retrieval starts at the conversation's newest row, so every row is stamped later than every
  // row already stored there: two pairs written within one tick of a coarse clock keep their order.
  nb::object user_time = later_than(utc_now(), newest_created_time(self, a.conversation_id));
  // Feedback and source given by the caller belong to the reply. The question has no feedback and
  // names the user role as its source.
  nb::object user_row = message_row(model, user_id, a.conversation_id, a.organization_id,
                                    user_role, a.user_message, user_parent, user_time, a.is_active,
                                    nb::none(), user_role, user_metadata);

  nb::object assistant_id =
      host::truthy(a.assistant_message_id) ? a.assistant_message_id : fresh_id();
  // A reply stamped no later than its question (a coarse or stepped-back clock) would make the
  // question look newest and drop the reply from history.
  nb::object assistant_time = later_than(utc_now(), user_time);
  // The user id as parent is what ties the pair together. If the newest stored time and the clock
  // are both T, the question gets T plus 1 microsecond and the reply T plus 2.
  nb::object assistant_row = message_row(
      model, assistant_id, a.conversation_id, a.organization_id, assistant_role,
      a.assistant_message, user_id, assistant_time, a.is_active, a.feedback, a.source,
      assistant_metadata);

  nb::list rows;
  rows.append(user_row);
  rows.append(assistant_row);
  try {
    // Both rows go in one call. Splitting it could leave a question without its reply, and the
    // error handling below relies on nothing having been stored.
    self.attr("data_store").attr("create")(rows);
  } catch (nb::python_error& e) {
    if (!is_integrity_error(e)) throw;
    // The pair is written in one transaction, so nothing of it was stored. A message id that is
    // taken is the caller's mistake, named; any other constraint is the store's error.
    const char* taken = taken_message_id(self, user_id, assistant_id);
    if (taken == nullptr) throw;
    // The field is a C string, so it is wrapped to compare its characters; comparing the pointers
    // would not reliably do so.
    refuse_taken_id(taken, std::string_view(taken) == "user_message_id" ? user_id : assistant_id);
  }
  // Comes after the write, so a failed or refused pair leaves the conversation's update time as it
  // was.
  self.attr("_update_conversation_updated_time")(a.conversation_id);
  co_return nb::none();
}

nb::object query_filter(nb::dict conditions) {
  nb::dict kw;
  kw["conditions"] = conditions;
  return call_kw(host::import_attr("vorn_datastore", "QueryFilter"), nb::tuple(), kw);
}

// None means "leave this field alone", so a field cannot be reset to None through here. False,
// empty text and an empty dict are real values and are written.
host::Coro update(nb::object self, nb::object conversation_id, nb::object message_id,
                  nb::object content, nb::object is_active, nb::object feedback, nb::object source,
                  nb::object metadata) {
  host::Logger logger = cs::logger_of(self);
  nb::dict values;
  if (!content.is_none()) values[key::CONTENT] = content;
  if (!is_active.is_none()) values[key::IS_ACTIVE] = is_active;
  if (!feedback.is_none()) values[key::FEEDBACK] = feedback;
  if (!source.is_none()) values[key::SOURCE] = source;
  if (!metadata.is_none()) {
    // Unlike a missing argument, an empty dict reaches this line and replaces the stored metadata
    // with "{}".
    values[key::METADATA] = host::text(host::json_dumps(metadata));
  }
  // Returning before the data store is touched also keeps the conversation's update time unchanged
  // when there is nothing to write.
  if (values.size() == 0) {
    logger.warning("chat_history_update_skipped reason=no_update_values");
    co_return nb::none();
  }
  // The message must belong to the conversation named: otherwise the caller would change another
  // conversation's message and refresh the wrong conversation.
  nb::dict conditions;
  conditions[key::ID] = message_id;
  conditions[key::CONVERSATION_ID] = conversation_id;
  nb::dict kw;
  kw["filters"] = query_filter(conditions);
  kw["update_values"] = values;
  nb::object changed = call_kw(self.attr("data_store").attr("update"),
                               nb::make_tuple(schema_attr("MessageModel")), kw);
  // A result equal to zero means that no row matched both the message id and the conversation id.
  // The caller gets a logged warning, not an exception, and the conversation is not refreshed.
  if (changed.equal(nb::int_(0))) {
    logger.warning("chat_history_update_skipped reason=message_not_found");
    co_return nb::none();
  }
  self.attr("_update_conversation_updated_time")(conversation_id);
  co_return nb::none();
}

// Filters the conversation table on its own id column, so the key used here is the plain id and
// not the conversation id column of a message row.
void update_conversation_updated_time(nb::handle self, nb::handle conversation_id) {
  nb::dict conditions;
  conditions[key::ID] = conversation_id;
  nb::dict values;
  values[key::UPDATED_TIME] = utc_now();
  nb::dict kw;
  kw["filters"] = query_filter(conditions);
  kw["update_values"] = values;
  call_kw(self.attr("data_store").attr("update"), nb::make_tuple(schema_attr("ConversationModel")),
          kw);
}

// ---- reads -------------------------------------------------------------------------------------

nb::object decode_metadata(nb::handle row, const host::Logger& logger) {
  // The default covers only a row without the column. A stored None is not text, so it falls
  // through to the warning and becomes an empty dict.
  nb::object value = row.attr("get")(key::METADATA, "{}");
  if (nb::isinstance<nb::str>(value)) {
    try {
      return host::import_attr("json", "loads")(value);
    } catch (nb::python_error& e) {
      // Bad JSON must not lose the whole history, so ordinary errors fall through to empty
      // metadata. Exceptions outside Exception, such as KeyboardInterrupt, still propagate.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  logger.warning("chat_history_metadata_invalid_using_empty_metadata");
  return nb::dict();
}

host::Coro retrieve_branch(nb::object self, nb::object conversation_id,
                           nb::object organization_id, nb::object pair_limit,
                           nb::object last_message_id) {
  // The active rows are read without a row limit, because the branch may pass through any of them.
  // An inactive row is not loaded, so a branch that passes through one ends there.
  nb::dict conditions;
  conditions[key::CONVERSATION_ID] = conversation_id;
  conditions[key::IS_ACTIVE] = true;
  conditions[key::ORGANIZATION_ID] = organization_id;
  nb::object order_by = self.attr("order_by");
  nb::list columns = target_columns();
  // The ordering value is read too, so rows stored within one clock tick (before every row was
  // stamped later than the last) can be told apart from a newer row.
  bool order_known = host::is_text(order_by) && !host::contains(columns, order_by);
  if (order_known) columns.append(order_by);
  nb::dict option_kw;
  option_kw["columns"] = columns;
  option_kw["order_by"] = order_by;
  option_kw["order_desc"] = true;
  nb::list rows = read_message_rows(self, conditions, option_kw);
  // newest_leaf returns index 0 even for no rows, so this return must come before links is indexed
  // with its result.
  if (rows.size() == 0) co_return nb::list();

  std::vector<RowLink> links;
  links.reserve(rows.size());
  for (nb::handle row : rows) {
    // Links keep the order of the rows, so an index from walk_branch or newest_leaf is valid for
    // both lists.
    links.push_back({text_of(row[key::ID]), text_of(row[key::PARENT_ID])});
  }
  std::optional<std::string> start;
  if (last_message_id.is_none() ||
      (nb::isinstance<nb::str>(last_message_id) && nb::len(last_message_id) == 0)) {
    // Counts the leading rows that share the newest ordering value, the first one included.
    // Descending order puts them together: times 5, 5, 4 give 2.
    std::size_t tied = 1;
    if (order_known) {
      nb::object newest = rows[0][order_by];
      while (tied < rows.size() && nb::handle(rows[tied])[order_by].equal(newest)) ++tied;
    }
    start = links[newest_leaf(links, tied)].id;
  } else {
    // A given id is not checked beforehand. If it is not among the active rows read, the walk
    // finds nothing and the history is empty.
    start = text_of(last_message_id);
  }
  std::vector<size_t> branch = walk_branch(links, start, pair_limit_of(pair_limit));

  host::Logger logger = cs::logger_of(self);
  nb::object role_enum = host::import_attr("vorn_inference", "MessageRole");
  nb::object message_cls = host::import_attr("vorn_inference", "Message");
  nb::list history;
  nb::list newest_first;
  for (size_t i : branch) {
    nb::handle row = rows[i];
    nb::dict kw;
    kw["role"] = role_enum(row[key::ROLE]);
    nb::list contents;
    contents.append(row[key::CONTENT]);
    kw["contents"] = contents;
    kw["metadata"] = decode_metadata(row, logger);
    newest_first.append(call_kw(message_cls, nb::tuple(), kw));
  }
  // The walk runs from the newest message to its ancestors, while callers expect the oldest first,
  // so the list is turned round here.
  for (size_t i = newest_first.size(); i > 0; --i) history.append(newest_first[i - 1]);
  co_return history;
}

// Roles are reduced to plain values so that group_pairs can decide without Python objects; its
// windows then index back into the message list. Dropped messages are logged and leave no gap in
// the result.
nb::list group_message_pairs(nb::handle self, nb::handle history) {
  host::Logger logger = cs::logger_of(self);
  nb::list messages(nb::borrow(history));
  nb::object user = message_role("USER");
  nb::object assistant = message_role("ASSISTANT");
  std::vector<Role> roles;
  for (nb::handle message : messages) {
    nb::object role = message.attr("role");
    roles.push_back(role.equal(user) ? Role::User
                                     : role.equal(assistant) ? Role::Assistant : Role::Other);
  }
  Pairing pairing = group_pairs(roles);
  nb::list pairs;
  if (pairing.too_few) {
    logger.warning("History contains fewer than 2 messages. Cannot create pairs.");
    return pairs;
  }
  if (pairing.skipped_last) {
    logger.warning("chat_history_pairing_skipped_last_message reason=odd_message_count");
  }
  for (const Pairing::Window& w : pairing.windows) {
    nb::object first = messages[w.first];
    nb::object second = messages[w.first + 1];
    if (w.paired) {
      pairs.append(nb::make_tuple(first, second));
    } else {
      // The log line names only the two roles, never the message text.
      std::string line = "Expected user-assistant pair but found " +
                         host::str(first.attr("role")) + "-" + host::str(second.attr("role")) +
                         ". Skipping.";
      logger.warning(line.c_str());
    }
  }
  return pairs;
}

// Each pair contributes its two messages in order, so pairs (U1, A1), (U2, A2) come out as U1, A1,
// U2, A2.
nb::list format_processed_history(nb::handle message_pairs) {
  nb::list out;
  for (nb::handle pair : message_pairs) {
    nb::tuple messages = chat_history_processor::chat_history_processor::pair_messages(pair);
    out.append(messages[0]);
    out.append(messages[1]);
  }
  return out;
}

// Steps are called through the Python object, so a subclass can replace one of them. The user
// message takes no part in reading history; it is only handed to the processor.
host::Coro retrieve(nb::object self, nb::object conversation_id, nb::object organization_id,
                    nb::object user_message, nb::object pair_limit, nb::object last_message_id) {
  nb::object history = co_await self.attr("_retrieve")(conversation_id, organization_id,
                                                      pair_limit, last_message_id);
  // An empty history returns at once, without running the processor or logging the fallback
  // warning.
  if (!host::truthy(history)) co_return nb::list();
  nb::object message_pairs = self.attr("_group_message_pairs")(history);
  nb::object processor = self.attr("processor");
  if (!processor.is_none()) {
    nb::dict kw;
    kw["user_message"] = user_message;
    message_pairs = co_await call_kw(processor.attr("process"), nb::make_tuple(message_pairs), kw);
  }
  // Reached both when grouping found no pair and when the processor kept none. The fallback
  // returns the history as read, unpaired messages included: a lone question yields no pair but is
  // still returned.
  if (!host::truthy(message_pairs)) {
    const bool fallback = host::truthy(self.attr("fallback_to_original_history"));
    cs::logger_of(self).warning(
        fallback ? "No relevant message pairs found in history. Returning original history."
                 : "No relevant message pairs found in history. Returning empty history.");
    if (fallback) co_return history;
    co_return nb::list();
  }
  co_return self.attr("_format_processed_history")(message_pairs);
}

}  // namespace

// ---- plain logic ------------------------------------------------------------------------------

std::vector<std::size_t> walk_branch(const std::vector<RowLink>& rows,
                                     const std::optional<std::string>& start_id,
                                     long long pair_limit) {
  // Returns row indices from the start message back through its ancestors. With A2 to U2 to A1 to
  // U1 and a limit of 1 pair, the result is A2, U2.
  std::vector<std::size_t> out;
  if (!start_id || pair_limit <= 0) return out;
  // A pair is two messages, and the branch cannot be longer than the rows. A limit of 3 gives 6
  // with 10 rows and 4 with 4 rows; very large limits are not doubled but mean every row.
  const std::size_t limit =
      pair_limit > LLONG_MAX / 2 ? rows.size()
                                 : std::min<std::size_t>(rows.size(), std::size_t(pair_limit) * 2);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // If an id occurs twice, the later row in the list replaces the earlier one. Rows without an
    // id cannot be reached.
    if (rows[i].id) index.insert_or_assign(*rows[i].id, i);
  }
  std::unordered_set<std::size_t> visited;
  std::optional<std::string> next = start_id;
  while (next && out.size() < limit) {
    auto it = index.find(*next);
    // An unknown parent is the normal end of a branch, such as the conversation id on a first
    // question. The visited set ends the loop when rows name each other as parents.
    if (it == index.end() || !visited.insert(it->second).second) break;
    out.push_back(it->second);
    next = rows[it->second].parent_id;
  }
  return out;
}

// Among rows tied for newest, picks the first that no row names as its parent. For tied U and A,
// with U as A's parent, U is passed over and index 1 is returned, so the reply is kept.
std::size_t newest_leaf(const std::vector<RowLink>& rows, std::size_t tied) {
  tied = std::min(tied, rows.size());
  if (tied <= 1) return 0;
  std::unordered_set<std::string> parents;
  // Parents are gathered from all rows, not only the tied ones, so a tied row with a child
  // anywhere in the list is not taken for a leaf.
  for (const RowLink& row : rows) {
    if (row.parent_id) parents.insert(*row.parent_id);
  }
  for (std::size_t i = 0; i < tied; ++i) {
    if (rows[i].id && !parents.count(*rows[i].id)) return i;
  }
  // If each tied row is a parent or lacks an id, the first row is used, as it would be without a
  // tie.
  return 0;
}

// Windows are fixed and do not slide to find a match. User, user, assistant, assistant gives two
// unpaired windows, although a valid pair lies in the middle.
Pairing group_pairs(const std::vector<Role>& roles) {
  Pairing out;
  std::size_t count = roles.size();
  if (count < MESSAGE_TUPLE_LENGTH) {
    out.too_few = true;
    return out;
  }
  if (count % MESSAGE_TUPLE_LENGTH != 0) {
    out.skipped_last = true;
    // An odd count drops the last message, the newest in a history ordered oldest first. This also
    // keeps the read of the second role in each window within bounds.
    --count;
  }
  for (std::size_t i = 0; i < count; i += MESSAGE_TUPLE_LENGTH) {
    out.windows.push_back({i, roles[i] == Role::User && roles[i + 1] == Role::Assistant});
  }
  return out;
}

// Defines the Python class and its defaults. Helpers with a leading underscore are bound too,
// because the coroutines above look them up on the object by these exact names.
void bind(nb::module_& m) {
  m.doc() = "The chat history component over the SQL data store.";
  m.attr("DEFAULT_PAIR_LIMIT") = DEFAULT_PAIR_LIMIT;
  m.attr("MESSAGE_TUPLE_LENGTH") = MESSAGE_TUPLE_LENGTH;
  m.attr("TARGET_COLUMNS") = target_columns();

  nb::object component = host::import_attr("vorn_core", "Component");
  nb::object none = nb::none();
  detail::ClassBuilder cls(kClass, kModule);
  cls.method(
      "__init__",
      {arg("self"), arg("data_store"), opt("order_by", nb::str(key::CREATED_TIME)),
       opt("processor", none), opt("fallback_to_original_history", nb::bool_(true))},
      [](host::Args& a) {
        nb::object self = a[0];
        // The base class is initialised before attributes are set on the object.
        host::import_attr("vorn_core", "Component").attr("__init__")(self);
        self.attr("data_store") = a[1];
        self.attr("order_by") = a[2];
        self.attr("processor") = a[3];
        self.attr("fallback_to_original_history") = a[4];
        self.attr("_logger") = cs::class_named_logger(self);
        return nb::object(nb::none());
      },
      "Keeps the data store, the ordering column, the optional processor and the fallback "
      "choice; nothing is validated, read or written.");
  cls.async_method(
      "_run", {arg("self"), varkw("kwargs")},
      [](host::Args a) { return run(a[0], nb::borrow<nb::dict>(a[1])); },
      "Runs one request: retrieves history or stores one message pair, as \"operation\" says.");
  cls.async_method(
      "retrieve",
      {arg("self"), arg("conversation_id"), arg("organization_id"), opt("user_message", none),
       opt("pair_limit", nb::int_(DEFAULT_PAIR_LIMIT)), opt("last_message_id", none)},
      [](host::Args a) { return retrieve(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Returns the conversation's active branch, oldest first, grouped into pairs and "
      "condensed by the processor when one is set.");
  cls.async_method(
      "store",
      {arg("self"), arg("conversation_id"), arg("organization_id"), arg("user_message"),
       arg("assistant_message"), opt("user_message_id", none), opt("assistant_message_id", none),
       opt("parent_id", none), opt("is_active", nb::bool_(true)), opt("feedback", none),
       opt("source", none), opt("user_metadata", none), opt("assistant_metadata", none)},
      [](host::Args a) {
        // The positions follow the argument list above, after self, and must match the field order
        // of StoreArgs.
        return store(a[0], StoreArgs{a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                                     a[11], a[12]});
      },
      "Writes a user message and the assistant's reply as two linked rows and refreshes the "
      "conversation's update time.");
  cls.async_method(
      "update",
      {arg("self"), arg("conversation_id"), arg("message_id"), opt("content", none),
       opt("is_active", none), opt("feedback", none), opt("source", none),
       opt("metadata", none)},
      [](host::Args a) { return update(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); },
      "Changes the given fields of one message of the conversation and refreshes the "
      "conversation's update time.");
  cls.async_method(
      "_retrieve",
      {arg("self"), arg("conversation_id"), arg("organization_id"), arg("pair_limit"),
       arg("last_message_id")},
      [](host::Args a) { return retrieve_branch(a[0], a[1], a[2], a[3], a[4]); },
      "Reads the conversation's active rows and walks one branch back from its last message.");
  cls.method(
      "_group_message_pairs", {arg("self"), arg("history")},
      [](host::Args& a) { return nb::object(group_message_pairs(a[0], a[1])); },
      "Groups a history into user-assistant pairs.");
  cls.method(
      "_format_processed_history", {arg("self"), arg("message_pairs")},
      [](host::Args& a) { return nb::object(format_processed_history(a[1])); },
      "Flattens pairs back into messages.");
  cls.method(
      "_update_conversation_updated_time", {arg("self"), arg("conversation_id")},
      [](host::Args& a) {
        update_conversation_updated_time(a[0], a[1]);
        return nb::object(nb::none());
      },
      "Sets the conversation row's update time to now.");
  m.attr(kClass) = cls.build(
      "Stores user and assistant message pairs in the \"messages\" table, updates them, and "
      "retrieves a conversation's active branch, optionally condensed by a processor.",
      nb::make_tuple(component));
}

}  // namespace vorn_memory::chat_history_manager::chat_history_manager
