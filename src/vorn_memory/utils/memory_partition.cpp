/*
 * Works out which user and which agent a stored memory belongs to, and whether it is marked
 * important. The Python entry points read values from a metadata mapping, reduce them to stripped
 * text and pass them to plain C++ rules, which hold the decisions without touching Python objects.
 * Missing or unusable metadata yields None or False instead of an error.
 */
#include "vorn_memory/utils/memory_partition.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::utils::memory_partition {

// The role says which side source stands for, so the ids swap while source and target stay as
// stored. Role "user" with source "u1" and target "a1" gives user_id "u1" and agent_id "a1"; role
// "assistant" with source "a1" and target "u1" gives the same pair. Roles match exactly, so "User"
// resolves to nothing.
std::optional<Partition> resolve(const StoredOwnership& stored) {
  if (!stored.role || !stored.source || !stored.target) return std::nullopt;
  const std::string& source = *stored.source;
  const std::string& target = *stored.target;
  if (*stored.role == USER_ROLE) {
    return Partition{std::string(USER_ROLE), "USER", source, target, source, target};
  }
  if (*stored.role == ASSISTANT_ROLE) {
    return Partition{std::string(ASSISTANT_ROLE), "ASSISTANT", target, source, source, target};
  }
  return std::nullopt;
}

// Text that is not recognised as a boolean word counts as not important.
bool importance_text_is_true(std::string_view text) {
  // ASCII folding suffices: no other character lower-cases into these words.
  return detail::bool_word(text).value_or(false);
}

namespace {

constexpr const char* kModule = "vorn_memory.utils.memory_partition";

nb::object normalize_text(nb::handle value) {
  // Text enumeration members are text too.
  std::optional<nb::str> stripped = host::stripped_text(value);
  return stripped ? nb::object(*stripped) : nb::object(nb::none());
}

// An absent key, a non-text value and blank text all end as nullopt, which makes resolve reject
// the whole partition.
std::optional<std::string> read_text(nb::handle metadata, const char* key) {
  nb::object v = normalize_text(metadata.attr("get")(key));
  if (v.is_none()) return std::nullopt;
  return host::utf8(v);
}

// The guard comes first because None has no get method.
nb::object metadata_value(nb::handle metadata, const char* key) {
  if (metadata.is_none() || !host::truthy(metadata)) return nb::none();
  return metadata.attr("get")(key);
}

}  // namespace

void bind(nb::module_& m) {
  using host::Param;
  m.doc() = "Memory partition and importance rules of stored memory metadata.";
  m.attr("_USER_ROLE") = host::text(USER_ROLE);
  m.attr("_ASSISTANT_ROLE") = host::text(ASSISTANT_ROLE);

  std::vector<host::RecordField> fields;
  // This order is the constructor's positional order, and resolve_memory_partition passes its
  // values by position, so the two must change together.
  for (const char* name : {"role", "scope", "user_id", "agent_id", "source", "target"}) {
    fields.push_back({name, nb::object()});
  }
  nb::object partition_cls = host::make_record("MemoryPartition", fields, kModule);
  partition_cls.attr("__doc__") = "One validated ownership partition of a vector memory.";
  m.attr("MemoryPartition") = partition_cls;

  m.attr("normalize_memory_metadata_text") = host::make_function(
      detail::spec(
          kModule, "normalize_memory_metadata_text",
          "Return the stripped text of a metadata value, or None when it is not non-empty text.",
          {detail::arg("value")}),
      [](host::Args& a) { return normalize_text(a[0]); });

  m.attr("resolve_memory_partition") = host::make_function(
      detail::spec(
          kModule, "resolve_memory_partition",
          "Resolve the user-agent partition named by stored role, source and target metadata.",
          {detail::arg("metadata")}),
      [](host::Args& a) -> nb::object {
        nb::handle metadata = a[0];
        if (metadata.is_none() || !host::truthy(metadata)) return nb::none();
        auto partition = resolve({read_text(metadata, "role"), read_text(metadata, "source"),
                                  read_text(metadata, "target")});
        if (!partition) return nb::none();
        // The scope is a string_view, which carries no promise of a terminating null, hence the
        // explicit length. Calling the enumeration with it selects the member by value.
        nb::object scope = host::import_attr("vorn_memory.enums", "MemoryScope")(
            nb::str(partition->scope.data(), partition->scope.size()));
        nb::object cls = host::import_attr(kModule, "MemoryPartition");
        return cls(host::text(partition->role), scope, host::text(partition->user_id),
                   host::text(partition->agent_id), host::text(partition->source),
                   host::text(partition->target));
      });

  m.attr("is_important_memory") = host::make_function(
      detail::spec(kModule, "is_important_memory",
                   "Whether stored metadata marks the memory important.",
                   {detail::arg("metadata")}),
      [](host::Args& a) -> nb::object {
        nb::object value = metadata_value(a[0], "is_important");
        // Only real booleans pass through unchanged. The integer 1 is neither bool nor text, so it
        // falls to the last return and gives False.
        if (PyBool_Check(value.ptr())) return value;
        if (PyUnicode_Check(value.ptr())) {
          return nb::bool_(importance_text_is_true(host::utf8(host::strip(value))));
        }
        return nb::bool_(false);
      });
}

}  // namespace vorn_memory::utils::memory_partition
