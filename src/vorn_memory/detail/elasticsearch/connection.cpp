/*
 * Turns the store section of the memory configuration into an Elasticsearch client, and the
 * client's exceptions into errors and explanations a user can act on. check_store_section()
 * refuses a bad section; client_arguments() reads the section into constructor keywords, from
 * which build_client() makes the client and registers its transport for repair in forked children.
 * For failures, outage_class() sorts an exception by type and HTTP status, while
 * store_connection_failure() searches the exceptions beneath it for what is wrong with the
 * address. Functions that return an error object give an invalid one when the exception is not
 * their case, so callers test it before raising.
 */
#include "vorn_memory/detail/elasticsearch/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/closest_name.hpp"
#include "vorn_memory/detail/endpoint.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::detail::elasticsearch {

namespace {

constexpr const char* kPrefix = "The memory configuration is invalid: ";

// Anything that is not a mapping reads as None, so callers need not check the section before each
// lookup.
nb::object get(nb::handle mapping, const char* key) {
  if (!host::is_mapping(mapping)) return nb::none();
  return host::mapping_get(mapping, key);
}

// Length alone decides here, so a text made of spaces counts as set.
bool set_text(nb::handle v) { return host::is_text(v) && nb::len(v) > 0; }

// Raises and does not return, so the checks below need no else branch. `why` reads on from the
// quoted key and brings its own full stop; the key is also listed under invalid_fields for
// programs to read.
[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = "memory.configure";
  nb::list fields;
  fields.append(host::text(key));
  info["invalid_fields"] = fields;
  nb::dict kwargs;
  kwargs["message"] =
      host::text(std::string(kPrefix) + "the memory store setting '" + key + "' " + why);
  kwargs["debug_info"] = info;
  host::raise_bare(host::call_kw(
      host::import_attr("vorn_memory.errors", "MemoryConfigurationError"), nb::tuple(), kwargs));
}

// The fields of the store's configuration model: the engine's and the library's own keys.
std::vector<std::string> known_keys() {
  // The names come from the model itself, so a field added there is accepted here without a second
  // list to maintain.
  std::vector<std::string> out;
  nb::object fields =
      host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch",
                        "_ElasticsearchStoreConfig")
          .attr("model_fields");
  for (nb::handle k : fields) out.push_back(host::utf8(k));
  return out;
}

// Header names are case-blind (RFC 9110); values are the section's, checked as text elsewhere.
nb::object authorization_value(nb::handle section) {
  // None means that there is no such entry. A blank value is returned as it stands, which lets
  // check_store_section() tell an empty entry from an absent one.
  nb::object headers = get(section, "headers");
  if (!host::is_mapping(headers)) return nb::none();
  for (nb::handle item : host::import_attr("builtins", "list")(headers.attr("items")())) {
    // The first matching entry wins; a second one whose name differs only in case or outer spaces
    // is not looked at.
    if (host::is_text(item[0]) && host::text_equals(host::lower(host::strip(item[0])),
                                                    "authorization")) {
      return nb::borrow(item[1]);
    }
  }
  return nb::none();
}

// None passes, so an absent key and one set to None are treated alike.
void check_text_or_absent(nb::handle section, const char* key, const std::string& why) {
  nb::object v = get(section, key);
  if (!v.is_none() && !host::is_text(v)) refuse(key, why);
}

}  // namespace

bool has_authorization_header(nb::handle section) {
  nb::object value = authorization_value(section);
  return host::is_text(value) && !host::is_blank(value);
}

std::optional<std::string> normalize_host(std::string_view host, bool use_ssl) {
  std::string_view trimmed = host::strip_utf8(host);
  if (trimmed.empty()) return std::nullopt;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string out(trimmed);
  if (out.find("://") != std::string::npos) return out;
  return std::string(use_ssl ? "https" : "http") + "://" + out;
}

// A given port goes to endpoint_url() whether or not the host has a scheme. Without a port, a host
// written with a scheme is used as it stands, and a bare one gets kDefaultPort. The caller passes
// host_has_scheme because normalize_host() adds a scheme, after which the URL no longer shows
// which case it was.
std::string node_url(std::string_view host, bool host_has_scheme, bool use_ssl,
                     std::string_view port) {
  std::string url = normalize_host(host, use_ssl).value_or(std::string());
  if (!port.empty()) return endpoint_url(url, port);
  return host_has_scheme ? url : endpoint_url(url, kDefaultPort);
}

namespace {

// Nullopt means a value that is no boolean, while None gives the default. Of the integers only 0
// and 1 are accepted: 2 falls through to the nullopt at the end, as does a float such as 1.0.
std::optional<bool> boolean_form(nb::handle value, bool default_value) {
  if (value.is_none()) return default_value;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) {
    if (value.equal(nb::int_(0))) return false;
    if (value.equal(nb::int_(1))) return true;
  } else if (host::is_text(value)) {
    return bool_word(host::utf8(host::strip(value)));
  }
  return std::nullopt;
}

}  // namespace

// An invalid value raises ValueError here; check_store_section() reports the same case as a
// MemoryConfigurationError.
bool boolean_setting(nb::handle value, bool default_value, const std::string& option) {
  if (std::optional<bool> b = boolean_form(value, default_value)) return *b;
  throw nb::value_error((option + " must be a boolean value").c_str());
}

bool default_use_ssl() {
  return host::truthy(host::import_attr("vorn_memory.builder.memory_manager.shared", "DEFAULTS")
                          .attr("elasticsearch_use_ssl"));
}

// The first failed check raises, so the order matters: key names come first, then the types of
// single settings, then their combinations. Later checks rely on what the earlier ones have
// established.
void check_store_section(nb::handle section) {
  if (!host::is_mapping(section)) return;  // the engine names a section that is not a mapping
  const std::vector<std::string> known = known_keys();
  for (nb::handle key : host::import_attr("builtins", "list")(section.attr("keys")())) {
    if (!host::is_text(key)) {
      refuse("(a key that is not text)", "is not a setting of the Elasticsearch store.");
    }
    const std::string name = host::utf8(key);
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    // basic_auth is the Python client's own keyword. It gets its own message because the section
    // spells it as two settings, which a single closest name could not say.
    if (name == "basic_auth") {
      refuse(name, "is not a setting of the Elasticsearch store; give 'user' and 'password'.");
    }
    const std::string near = closest_name(name, known);
    refuse(name, "is not a setting of the Elasticsearch store." +
                     (near.empty() ? std::string() : " Did you mean '" + near + "'?"));
  }
  check_text_or_absent(section, "api_key",
                       "must be text: the encoded API key (the 'encoded' value Elasticsearch "
                       "answers when the key is created), not an (id, key) pair.");
  check_text_or_absent(section, "user", "must be text.");
  check_text_or_absent(section, "password", "must be text.");
  check_text_or_absent(section, "cloud_id", "must be text.");
  check_text_or_absent(section, "ca_certs", "must be the path of a CA certificate file (text).");
  nb::object user = get(section, "user"), password = get(section, "password");
  const bool has_user = set_text(user), has_password = set_text(password);
  // The field named is the one that is missing: a user with an empty password is reported under
  // "password".
  if (has_user != has_password) {
    refuse(has_user ? "password" : "user", has_user ? "is missing: 'user' needs a password."
                                                    : "is missing: 'password' needs a user.");
  }
  // has_user is enough here, since the check above has made sure that the password is set too.
  if (set_text(get(section, "api_key")) && has_user) {
    refuse("api_key",
           "and 'user'/'password' are both set; the store takes one of them. Remove one.");
  }
  nb::object ca = get(section, "ca_certs");
  if (set_text(ca)) {
    nb::object path = host::import_attr("os", "fspath")(ca);
    // isfile() is false for a directory as well as for a missing file, and resolves a relative
    // path against the working directory of the process.
    if (!host::truthy(host::import_attr("os.path", "isfile")(path))) {
      refuse("ca_certs", "names no readable file.");
    }
  }
  nb::object headers = get(section, "headers");
  if (!headers.is_none()) {
    if (!host::is_mapping(headers)) refuse("headers", "must be a mapping of header names to text.");
    for (nb::handle item : host::import_attr("builtins", "list")(headers.attr("items")())) {
      if (!host::is_text(item[0]) || !host::is_text(item[1])) {
        refuse("headers", "must map header names (text) to text values.");
      }
    }
  }
  // The loop above has made sure that header values are text, so the entry can be tested for
  // blankness without another type check.
  nb::object authorization = authorization_value(section);
  if (!authorization.is_none()) {
    // The client sends one Authorization header: from the key, the user or this entry.
    if (host::is_blank(authorization)) {
      refuse("headers", "holds an empty 'Authorization' entry.");
    }
    if (set_text(get(section, "api_key")) || has_user) {
      refuse("headers",
             "holds an 'Authorization' entry while 'api_key' or 'user'/'password' is set too; "
             "the store takes one kind of credentials. Remove one.");
    }
  }
  // The default given here only lets an absent flag pass; the result is thrown away, and
  // client_arguments() picks the default that takes effect.
  for (const char* flag : {"use_ssl", "verify_certs"}) {
    if (!boolean_form(get(section, flag), true)) {
      refuse(flag, "must be a boolean value (true/false, 1/0, yes/no, on/off).");
    }
  }
}

// Makes the constructor's keywords in one of two forms, a cloud id or a single node URL. A
// cloud_id that is not blank wins, and host and port are then not read; otherwise a missing or
// blank host raises ValueError.
nb::dict client_arguments(nb::handle section) {
  // Read before the form is chosen: an invalid flag fails in both forms.
  const bool use_ssl = boolean_setting(get(section, "use_ssl"), default_use_ssl(), "use_ssl");
  const bool verify_certs = boolean_setting(get(section, "verify_certs"), true, "verify_certs");
  nb::object raw_headers = get(section, "headers");
  // The entries are copied, so the client gets a dict separate from the section's mapping, and an
  // empty one when no headers are set.
  nb::dict headers;
  if (host::is_mapping(raw_headers)) {
    for (nb::handle item : host::import_attr("builtins", "list")(raw_headers.attr("items")())) {
      headers[item[0]] = item[1];
    }
  }
  nb::object api_key = get(section, "api_key");
  nb::object user = get(section, "user"), password = get(section, "password");
  nb::object basic_auth = nb::none();
  // Only a complete pair becomes basic_auth; half a pair is passed over here and refused by
  // check_store_section().
  if (set_text(user) && set_text(password)) basic_auth = nb::make_tuple(user, password);
  nb::object ca_certs = get(section, "ca_certs");

  nb::dict kw;
  nb::object cloud_id = get(section, "cloud_id");
  if (host::is_text(cloud_id) && !host::is_blank(cloud_id)) {
    kw["cloud_id"] = cloud_id;
    // This form passes api_key even as None and basic_auth only when set; the host form below does
    // the reverse.
    kw["api_key"] = set_text(api_key) ? api_key : nb::none();
    if (!basic_auth.is_none()) kw["basic_auth"] = basic_auth;
  } else {
    nb::object host_value = get(section, "host");
    std::string host_text = host::is_text(host_value) ? host::utf8(host::strip(host_value)) : "";
    if (host_text.empty()) throw nb::value_error("The memory store section names no 'host'.");
    nb::object port = get(section, "port");
    // Going through text lets the number 9200 and the text "9200" give the same URL.
    const std::string port_text = port.is_none() ? std::string() : host::str(port);
    nb::list hosts;
    hosts.append(host::text(
        node_url(host_text, host_text.find("://") != std::string::npos, use_ssl, port_text)));
    kw["hosts"] = hosts;
    kw["basic_auth"] = basic_auth;
    if (set_text(api_key)) kw["api_key"] = api_key;
  }
  if (set_text(ca_certs)) kw["ca_certs"] = ca_certs;
  kw["verify_certs"] = nb::bool_(verify_certs);
  kw["headers"] = headers;
  return kw;
}

namespace {

// A urllib3 pool as a child finds it: its idle connections are the parent's sockets, its queue's
// lock may have been held by a parent thread at the fork, and a connection out with a parent
// thread never comes back. A new queue of empty slots, and the child's copies of the idle sockets
// closed.
void drop_pool_connections(nb::handle pool) {
  nb::object queue = nb::getattr(pool, "pool", nb::none());
  if (queue.is_none() || !nb::hasattr(pool, "QueueCls")) return;  // a closed pool
  nb::object maxsize = queue.attr("maxsize");
  nb::object fresh = pool.attr("QueueCls")(maxsize);
  const long long slots = nb::cast<long long>(maxsize);
  // urllib3 reads a None in this queue as a slot whose connection is yet to be made. The queue
  // must start full of them: with a maxsize of 10, ten None entries allow ten connections, while a
  // blocking pool with an empty queue would find no slot to hand out.
  for (long long i = 0; i < slots; ++i) fresh.attr("put")(nb::none());
  // The new queue is in place before the old connections are touched, so a request made in the
  // child cannot pick up one of the parent's sockets from the pool.
  pool.attr("pool") = fresh;
  // The deque under the queue, read without the queue's lock (see above).
  nb::list idle = host::list_copy(queue.attr("queue"));
  for (nb::handle connection : idle) {
    if (connection.is_none()) continue;
    host::close_inherited_socket(nb::getattr(connection, "sock", nb::none()));
    // With the socket cleared, a later close() of the connection object has nothing left to shut.
    nb::setattr(connection, "sock", nb::none());
  }
}

// The transport of a client (and of each copy client.options() made of it) in a child: new locks
// and new connections on every node; its settings, nodes and their state stay.
nb::object drop_transport_connections(host::Args& a) {
  // A lock that another thread held at the fork stays locked in the child, where that thread does
  // not exist, so locks are replaced and not acquired. The underscored names are internals of
  // elastic_transport; each is looked up first, and one that is absent is passed over.
  nb::handle transport = a[0];
  nb::handle lock = host::cached_attr("threading", "Lock");
  if (nb::hasattr(transport, "_sniffing_lock")) transport.attr("_sniffing_lock") = lock();
  nb::object nodes = transport.attr("node_pool");
  if (nb::hasattr(nodes, "_all_nodes_write_lock")) nodes.attr("_all_nodes_write_lock") = lock();
  nb::object dead = nb::getattr(nodes, "_dead_nodes", nb::none());
  if (!dead.is_none() && nb::hasattr(dead, "queue")) {
    // A PriorityQueue has a lock of its own, so the whole queue is replaced. Its entries are read
    // from the list underneath and put back, which keeps the nodes marked dead and their order.
    nb::object fresh = host::cached_attr("queue", "PriorityQueue")();
    for (nb::handle item : host::list_copy(dead.attr("queue"))) fresh.attr("put")(item);
    nodes.attr("_dead_nodes") = fresh;
  }
  for (nb::handle node : host::list_copy(nodes.attr("all")())) {
    // A node without a `pool` attribute is passed over.
    nb::object pool = nb::getattr(node, "pool", nb::none());
    if (!pool.is_none()) drop_pool_connections(pool);
  }
  return nb::none();
}

}  // namespace

nb::object build_client(nb::handle section) {
  nb::object client = host::call_kw(host::import_attr("elasticsearch", "Elasticsearch"),
                                    nb::tuple(), client_arguments(section));
  // Made on the first call and deliberately not destroyed, so no Python reference is dropped by a
  // static destructor after the interpreter has shut down.
  static nb::object* drop = new nb::object(host::make_function(
      {.name = "_drop_store_connections_in_child",
       .module = "vorn_memory",
       .doc = "In a forked child: let go of the store connections inherited from the parent.",
       .params = {host::Param{"transport"}}},
      drop_transport_connections));
  // A client class a host put in place of the real one may have no transport of its own.
  nb::object transport = nb::getattr(client, "transport", nb::none());
  // The registration is on the transport because client.options() copies share it: one entry
  // serves the client and its copies.
  if (!transport.is_none()) host::drop_in_child(transport, *drop);
  return client;
}

std::string rejected_credentials_message(long long status) {
  char code[16];
  // A three-digit status fits easily; snprintf() would cut a longer number short and not write
  // past the buffer.
  std::snprintf(code, sizeof code, "%lld", status);
  return std::string("The memory store rejected the credentials (HTTP ") + code +
         "). Check the memory store settings 'user' and 'password', or 'api_key' (or an "
         "'Authorization' entry of 'headers'), and that they still hold the rights the store "
         "needs.";
}

namespace {

const char* outage_class(nb::handle error);

}  // namespace

bool is_store_outage(nb::handle error) { return outage_class(error) != nullptr; }

// Builds the error but does not raise it. An exception that is no outage gives an invalid object,
// which the caller must test for before use.
nb::object store_outage_error(nb::handle error, const char* operation) {
  const char* class_name = outage_class(error);
  if (!class_name) return nb::object();
  nb::dict debug_info;
  debug_info["class_name"] = class_name;
  debug_info["provider"] = "mem0";
  debug_info["operation"] = operation;
  debug_info["error_type"] = host::text(host::type_name(error));
  nb::dict kwargs;
  if (std::string_view(class_name) == "Mem0AuthError") {
    // Credentials that stopped working (a revoked key, a changed password): the settings to check.
    kwargs["message"] = host::text(
        rejected_credentials_message(nb::cast<long long>(nb::getattr(error, "status_code"))));
  }
  kwargs["debug_info"] = debug_info;
  return host::call_kw(host::import_attr("vorn_memory.errors", class_name), kwargs);
}

namespace {

// The failure and the failures under it: causes, contexts, the transport's `errors` and urllib3's
// `reason`, each once, a bounded number.
std::vector<nb::object> failure_chain(nb::handle error) {
  // The walk uses a stack, so what was pushed last, the args, is followed first. An exception
  // passed in comes first in the result; anything else gives an empty result.
  std::vector<nb::object> out;
  std::vector<nb::object> todo{nb::borrow(error)};
  nb::object base = nb::borrow(PyExc_BaseException);
  while (!todo.empty() && out.size() < 32) {
    nb::object e = todo.back();
    todo.pop_back();
    // Links are pushed unchecked, so this is where None, message texts and numbers from `args` or
    // `reason` are dropped.
    if (e.is_none() || !host::isinstance(e, base)) continue;
    // Exceptions can refer to each other in a circle, or be reached by two links such as __cause__
    // and __context__. Comparing by identity visits each one once and ends such circles.
    if (std::any_of(out.begin(), out.end(), [&](const nb::object& o) { return o.is(e); })) continue;
    out.push_back(e);
    for (const char* link : {"__cause__", "__context__", "reason"})
      todo.push_back(nb::getattr(e, link, nb::none()));
    nb::object errors = nb::getattr(e, "errors", nb::none());
    if (nb::isinstance<nb::tuple>(errors) || nb::isinstance<nb::list>(errors)) {
      for (nb::handle sub : errors) todo.push_back(nb::borrow(sub));
    }
    for (nb::handle arg : nb::getattr(e, "args", nb::tuple())) todo.push_back(nb::borrow(arg));
  }
  return out;
}

// A module or class that cannot be found means that the exception is not of that class. This lets
// callers ask about optional or renamed classes; any other error raised by the import passes
// through.
bool is_a(nb::handle e, const char* module, const char* name) {
  try {
    return host::isinstance(e, host::import_attr(module, name));
  } catch (nb::python_error& err) {
    if (err.matches(PyExc_ImportError) || err.matches(PyExc_AttributeError)) return false;
    throw;
  }
}

// -1 stands for an absent attribute or one that is no integer; it matches none of the codes the
// callers compare with.
long long int_attr(nb::handle e, const char* name) {
  nb::object v = nb::getattr(e, name, nb::none());
  return nb::isinstance<nb::int_>(v) ? nb::cast<long long>(v) : -1;
}

// Null means that the status is no outage: 400, 404 and 409, for example, speak of the request and
// not of the store's health.
const char* class_of_status(long long code) {
  if (code == 401 || code == 403) return "Mem0AuthError";
  if (code == 408) return "Mem0TimeoutError";  // the node's own wait ran out
  if (code == 429) return "Mem0RateLimitError";
  if (code >= 500) return "Mem0UnavailableError";
  return nullptr;
}

// A bulk the node answered while refusing its items (a full write queue: 429; a shard not
// available: 503): the documents were not stored, as when the whole request is refused. The
// gravest item speaks for the bulk; items refused for their content are no outage.
const char* refused_items_class(nb::handle error) {
  nb::object items = nb::getattr(error, "errors", nb::none());
  if (!nb::isinstance<nb::list>(items)) return nullptr;
  std::vector<std::string_view> refused;
  for (nb::handle item : host::list_copy(items)) {
    if (!nb::isinstance<nb::dict>(item)) continue;
    // Each item maps its action to the outcome, as in {"index": {"status": 429}}, so the values
    // are read whatever the action was.
    for (nb::handle outcome : host::list_copy(item.attr("values")())) {
      if (!host::is_mapping(outcome)) continue;
      nb::object status = host::mapping_get(outcome, "status");
      if (!PyLong_CheckExact(status.ptr())) continue;
      if (const char* name = class_of_status(nb::cast<long long>(status))) refused.push_back(name);
    }
  }
  // The order of this list is the order of gravity: a bulk with items refused by 429 and by 503 is
  // reported as Mem0UnavailableError. The views point at string literals, so data() is
  // null-terminated and outlives the call.
  for (std::string_view gravest : {"Mem0AuthError", "Mem0UnavailableError", "Mem0TimeoutError",
                                   "Mem0RateLimitError"}) {
    if (std::find(refused.begin(), refused.end(), gravest) != refused.end()) return gravest.data();
  }
  return nullptr;
}

const char* outage_class(nb::handle error) {
  // ConnectionTimeout is a subclass of TransportError, so it must be tested first or time-outs
  // would be reported as unavailability.
  if (is_a(error, "elastic_transport", "ConnectionTimeout")) return "Mem0TimeoutError";
  if (is_a(error, "elastic_transport", "TransportError")) return "Mem0UnavailableError";
  if (is_a(error, "elasticsearch", "ApiError")) {
    nb::object status = nb::getattr(error, "status_code", nb::none());
    if (nb::isinstance<nb::int_>(status)) return class_of_status(nb::cast<long long>(status));
  }
  if (is_a(error, "elasticsearch.helpers", "BulkIndexError")) return refused_items_class(error);
  return nullptr;
}

constexpr const char* kCheckAddress = "the memory store section's 'host' and 'port' (or "
                                      "ELASTICSEARCH_HOST and ELASTICSEARCH_PORT)";
constexpr const char* kCheckTls = "the memory store section's 'host', 'ca_certs' and 'use_ssl' "
                                  "(or ELASTICSEARCH_HOST)";

constexpr const char* kCheckTlsAddress =
    "the memory store section's 'host', 'port', 'ca_certs' and 'use_ssl' (or ELASTICSEARCH_HOST "
    "and ELASTICSEARCH_PORT)";

// OpenSSL's certificate verification codes (X509_V_ERR_*).
StoreConnectionFailure certificate_failure(nb::handle e) {
  const long long code = int_attr(e, "verify_code");
  nb::object message = nb::getattr(e, "verify_message", nb::none());
  const std::string said = host::is_text(message) ? " (" + host::utf8(message) + ")" : "";
  // OpenSSL reports a host name that does not match as 62 and an IP address that does not match as
  // 64.
  if (code == 62 || code == 64) {
    return {"tls_host_name", "the node's TLS certificate does not name the host of the address" + said,
            kCheckTls};
  }
  if (code == 10) return {"tls_expired", "the node's TLS certificate has expired" + said, kCheckTls};
  if (code == 9) {
    return {"tls_not_yet_valid", "the node's TLS certificate is not valid yet" + said, kCheckTls};
  }
  // These codes share one remedy, the right ca_certs: 18 is a self-signed node certificate, 19 a
  // self-signed one further up its chain, and 2, 20 and 21 mean that an issuer was not found or
  // the first certificate could not be verified.
  if (code == 2 || code == 18 || code == 19 || code == 20 || code == 21) {
    return {"tls_unknown_ca",
            "the node's TLS certificate is signed by a CA the client does not trust" + said,
            kCheckTls};
  }
  // An exception without a verify_code reads as -1 and ends here too.
  return {"tls", "the node's TLS certificate was refused" + said, kCheckTls};
}

// An HTTP answer of a server that is not Elasticsearch: the client checks the product only on a
// 2xx answer, so another server's 404 page comes as the client's NotFoundError. A node stamps
// every answer, its errors too, with "X-Elastic-Product: Elasticsearch"; the answers the library
// names otherwise (credentials, time-outs, rate limits, 5xx from a proxy) are left to those names.
bool foreign_answer(nb::handle error) {
  if (!is_a(error, "elasticsearch", "ApiError")) return false;
  const long long status = int_attr(error, "status_code");
  // A 404 or 400 goes on to the header test; a 401 or 503 stops here because class_of_status()
  // names it.
  if (status < 400 || class_of_status(status) != nullptr) return false;
  nb::object meta = nb::getattr(error, "meta", nb::none());
  nb::object headers = meta.is_none() ? nb::none() : nb::getattr(meta, "headers", nb::none());
  // Without headers to read there is no evidence either way, and the answer is not called foreign.
  if (headers.is_none() || !nb::hasattr(headers, "get")) return false;
  return !host::text_equals(headers.attr("get")("x-elastic-product", ""), "Elasticsearch");
}

}  // namespace

// Returns the first explanation that fits, so the order of the tests is part of the result: the
// wrong server comes first, then TLS, then the HTTP exchange, then name and connection, with
// general descriptions last. Nullopt means that the exception is neither a foreign answer nor a
// transport failure.
std::optional<StoreConnectionFailure> store_connection_failure(nb::handle error) {
  if (is_a(error, "elasticsearch", "UnsupportedProductError") || foreign_answer(error)) {
    return StoreConnectionFailure{
        "not_elasticsearch",
        "the address answers in HTTP, but not as Elasticsearch (another server listens on that "
        "host and port)",
        kCheckAddress};
  }
  if (!is_a(error, "elastic_transport", "TransportError")) return std::nullopt;
  const std::vector<nb::object> chain = failure_chain(error);
  auto find = [&](const char* module, const char* name) -> nb::object {
    for (const nb::object& e : chain)
      if (is_a(e, module, name)) return e;
    return nb::object();
  };
  // SSLCertVerificationError is a subclass of SSLError, so it has to be looked for before the
  // general TLS case below, which would lose the reason for the refusal.
  if (nb::object e = find("ssl", "SSLCertVerificationError"); e.is_valid()) {
    return certificate_failure(e);
  }
  // urllib3 matches the host names of a certificate itself where the address is an IP address.
  if (nb::object e = find("urllib3.util.ssl_match_hostname", "CertificateError"); e.is_valid()) {
    return StoreConnectionFailure{
        "tls_host_name",
        "the node's TLS certificate does not name the host of the address (" + host::str(e) + ")",
        kCheckTls};
  }
  if (nb::object e = find("ssl", "SSLError"); e.is_valid()) {
    nb::object reason = nb::getattr(e, "reason", nb::none());
    // OpenSSL gives this reason when the bytes that came back are not a TLS record, as when a
    // plain HTTP server answers.
    if (host::text_equals(reason, "WRONG_VERSION_NUMBER")) {
      return StoreConnectionFailure{
          "tls_not_spoken",
          "the port does not answer in TLS (an http port reached with https, or 'use_ssl' on)",
          kCheckTls};
    }
    const std::string said = host::is_text(reason) ? " (" + host::utf8(reason) + ")" : "";
    // The library shows no client certificate. A port that refuses the handshake for the want of
    // one is a node's transport port: its HTTP port does not ask for one. A real node's transport
    // port answers bad_certificate; other servers answer certificate_required. A certificate the
    // client showed and the port judged (unknown CA, expired) gets other alerts.
    const std::string alert = host::is_text(reason) ? host::utf8(reason) : std::string();
    // The first alert is searched for as a part because its name carries a TLS version prefix, as
    // in TLSV13_ALERT_CERTIFICATE_REQUIRED; the second is compared whole.
    if (alert.find("CERTIFICATE_REQUIRED") != std::string::npos ||
        alert == "SSLV3_ALERT_BAD_CERTIFICATE") {
      return StoreConnectionFailure{
          "not_http",
          "the port asks for a client certificate" + said +
              ", as a node's transport port (usually 9300) does; its HTTP port (usually 9200) "
              "does not",
          kCheckAddress};
    }
    // A handshake that fails before any certificate is judged says nothing of the certificate:
    // the port may be another service's.
    return StoreConnectionFailure{"tls", "the TLS handshake failed" + said, kCheckTlsAddress};
  }
  // RemoteDisconnected is a subclass of BadStatusLine, but it means that nothing was answered at
  // all. It is excluded here and gets its own explanation in the next test.
  if (find("http.client", "BadStatusLine").is_valid() &&
      !find("http.client", "RemoteDisconnected").is_valid()) {
    return StoreConnectionFailure{
        "not_http",
        "the port answers, but not in HTTP (the node's transport port, usually 9300, given for "
        "its HTTP port, usually 9200?)",
        kCheckAddress};
  }
  if (find("http.client", "RemoteDisconnected").is_valid() ||
      find("builtins", "ConnectionResetError").is_valid()) {
    return StoreConnectionFailure{
        "no_http_answer",
        "the port closed the connection without an HTTP answer (an https port reached with "
        "http?)",
        kCheckAddress};
  }
  if (find("socket", "gaierror").is_valid() ||
      find("urllib3.exceptions", "NameResolutionError").is_valid()) {
    return StoreConnectionFailure{"name_not_resolved", "the host name cannot be resolved",
                                  kCheckAddress};
  }
  if (find("builtins", "ConnectionRefusedError").is_valid()) {
    return StoreConnectionFailure{"refused", "the connection was refused: nothing listens there",
                                  kCheckAddress};
  }
  // Either the outer exception is the transport's time-out or a TimeoutError lies somewhere
  // beneath it.
  if (is_a(error, "elastic_transport", "ConnectionTimeout") ||
      find("builtins", "TimeoutError").is_valid()) {
    return StoreConnectionFailure{"timeout", "no answer within the time-out", kCheckAddress};
  }
  // An OSError carries the system's text in strerror, and the first one found is shown, as in "the
  // node cannot be reached (No route to host)". Without such a text, the type name of the outer
  // exception takes its place.
  for (const nb::object& e : chain) {
    nb::object text = nb::getattr(e, "strerror", nb::none());
    if (host::is_text(text)) {
      return StoreConnectionFailure{"unreachable", "the node cannot be reached (" +
                                                       host::utf8(text) + ")",
                                    kCheckAddress};
    }
  }
  return StoreConnectionFailure{"unreachable",
                                "the node cannot be reached (" + host::type_name(error) + ")",
                                kCheckAddress};
}

bool is_foreign_http_answer(nb::handle error) { return foreign_answer(error); }

namespace {

// The index an error body ({"type": ..., "index": ...}) names as missing.
std::optional<std::string> missing_in(nb::handle detail) {
  // The error of an outcome may be absent or plain text; neither is a mapping, and both give
  // nullopt.
  if (!host::is_mapping(detail)) return std::nullopt;
  if (!host::text_equals(host::mapping_get(detail, "type"), "index_not_found_exception"))
    return std::nullopt;
  nb::object index = host::mapping_get(detail, "index");
  return host::is_text(index) ? std::optional<std::string>(host::utf8(index)) : std::nullopt;
}

}  // namespace

std::optional<std::string> missing_index_named(nb::handle error) {
  // The whole chain is searched, since the client's exception may be wrapped in another one. An
  // ApiError has the detail under body["error"], a BulkIndexError under the "error" of each item's
  // outcome; the first index named is returned.
  for (const nb::object& e : failure_chain(error)) {
    if (is_a(e, "elasticsearch", "ApiError")) {
      nb::object body = nb::getattr(e, "body", nb::none());
      if (host::is_mapping(body)) {
        if (auto name = missing_in(host::mapping_get(body, "error"))) return name;
      }
    }
    if (is_a(e, "elasticsearch.helpers", "BulkIndexError")) {
      nb::object items = nb::getattr(e, "errors", nb::none());
      if (!nb::isinstance<nb::list>(items)) continue;
      for (nb::handle item : host::list_copy(items)) {
        if (!nb::isinstance<nb::dict>(item)) continue;
        for (nb::handle outcome : host::list_copy(item.attr("values")())) {
          if (host::is_mapping(outcome)) {
            if (auto name = missing_in(host::mapping_get(outcome, "error"))) return name;
          }
        }
      }
    }
  }
  return std::nullopt;
}

nb::object not_the_store_error(nb::handle error, const char* operation) {
  std::optional<StoreConnectionFailure> why = store_connection_failure(error);
  // Only an address where another server answers becomes a configuration error; refused
  // connections, time-outs and TLS failures give an invalid object here.
  if (!why || why->reason != "not_elasticsearch") return nb::object();
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = operation;
  info["error_type"] = host::text(host::type_name(error));
  nb::dict kwargs;
  kwargs["message"] = host::text(std::string(kPrefix) + why->what + ". Check " + why->check + ".");
  kwargs["debug_info"] = info;
  return host::call_kw(host::import_attr("vorn_memory.errors", "MemoryConfigurationError"),
                       nb::tuple(), kwargs);
}

std::string store_address(nb::handle section) {
  nb::object cloud_id = get(section, "cloud_id");
  if (host::is_text(cloud_id) && !host::is_blank(cloud_id)) {
    // The deployment's name; the rest of the identifier is its encoded addresses.
    std::string id = host::utf8(host::strip(cloud_id));
    // "prod:abc" is shown as "cloud_id prod". Without a colon find() gives npos, and substr()
    // keeps the whole text.
    return "cloud_id " + id.substr(0, id.find(':'));
  }
  try {
    nb::dict kw = client_arguments(section);
    std::string url = host::utf8(nb::object(kw["hosts"])[0]);
    // Credentials written into the URL are not shown.
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.find('@', start);
    if (at != std::string::npos && url.find('/', start) > at) url.replace(start, at - start, "***");
    return url;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return "(the address the section names)";
  }
}

nb::object client_with_options(nb::handle owner, const char* kind, nb::handle client,
                               nb::handle options) {
  // (the client it was made from, the copy); made again when the owner's client was replaced.
  nb::object kept = nb::getattr(owner, kind, nb::none());
  // The client is compared by identity, but the options are not compared at all, so one `kind`
  // must stand for one fixed set of options on an owner. The stored tuple keeps the old client
  // alive, so a new client cannot take its address and be mistaken for it.
  if (nb::isinstance<nb::tuple>(kept) && nb::len(kept) == 2 && kept[0].is(client)) {
    return kept[1];
  }
  nb::object copy = host::call_kw(client.attr("options"), nb::tuple(), options);
  nb::setattr(owner, kind, nb::make_tuple(client, copy));
  return copy;
}

}  // namespace vorn_memory::detail::elasticsearch
