/*
 * Holds the client's decisions as plain C++ on strings and FilterNode trees, with no host objects,
 * so they can run without the interpreter. One group builds text: path segments, base addresses
 * and digests. The other reads filter trees: scan_identifiers collects the identifiers, and
 * plan_identifier_placement then decides which source supplies each one a request lacks. Two
 * stricter readers judge whether a tree holds nothing but identifiers and find a metadata text
 * that must hold for every match. The functions keep no state between calls.
 */
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client_rules.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "host/text.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client {

// Percent-encodes byte by byte so that an id stays one path segment: "a/b" becomes "a%2Fb", and
// each byte of a UTF-8 character is escaped separately. A segment of dots alone is escaped too,
// since a bare ".." would mean the parent path; "a.b" keeps its dot.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // all_of is true for an empty range, hence the separate test for emptiness.
  const bool all_dots = !segment.empty() && std::all_of(segment.begin(), segment.end(),
                                                        [](char c) { return c == '.'; });
  std::string out;
  out.reserve(segment.size() * 3);
  // The bytes are read as unsigned because a negative char would make c >> 4 an invalid index into
  // kHex.
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !all_dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string memory_path(std::string_view memory_id) {
  return "memories/" + encode_path_segment(memory_id);
}

namespace {

// Matching against the five ASCII identifier names: no other code point lower-cases into them, so
// ASCII folding decides exactly as str.lower() would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Leaves exactly one slash at the join when the prefix has at most one in front: "box//" with
// "api" gives "box/api". An empty prefix adds nothing, so the result then has no trailing slash.
std::string compose_base_url(std::string_view host, std::string_view api_prefix) {
  std::string_view h = host;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  std::string prefix(host::strip_utf8(api_prefix));
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  return std::string(h) + prefix;
}

// MD5 yields 16 bytes, hence 32 lower-case hex digits. A library that refuses the digest causes an
// exception, not an empty result.
std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool is_identifier_key_name(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (const char* k : IDENTIFIER_KEYS) {
    if (lower == k) return true;
  }
  return false;
}

// Keys compare by exact spelling, so "User_ID" and "user_id" are separate entries. A repeated key
// takes the newer value but keeps its first position.
void record_identifier(FoundIdentifiers& ids, const std::string& key, const std::string& value) {
  for (auto& [k, v] : ids) {
    if (k == key) {
      v = value;
      return;
    }
  }
  ids.emplace_back(key, value);
}

// Walks depth first through every branch, whatever its operator. With {"AND": [{"user_id": "a"},
// {"user_id": "b"}]} the later value, "b", is kept. An identifier key holding a map or list is not
// recorded itself; its contents are searched instead.
void scan_identifiers(const FilterNode& node, FoundIdentifiers& ids) {
  switch (node.kind) {
    case FilterNode::Kind::Map:
      for (std::size_t i = 0; i < node.keys.size(); ++i) {
        const std::string& key = node.keys[i];
        const FilterNode& value = node.items[i];
        if (is_identifier_key_name(key) && value.kind == FilterNode::Kind::Text &&
            !value.text.empty()) {
          record_identifier(ids, key, value.text);
        } else {
          scan_identifiers(value, ids);
        }
      }
      break;
    case FilterNode::Kind::List:
      for (const FilterNode& item : node.items) scan_identifiers(item, ids);
      break;
    default:
      break;
  }
}

// Sources rank container, keyword, tree, default. With an empty container, keyword agent_id and
// tree keys agent_id and run_id, the plan is agent_id from Keyword and run_id from Tree.
std::vector<Placement> plan_identifier_placement(const std::vector<std::string>& container_keys,
                                                 const std::vector<std::string>& set_keyword_keys,
                                                 const FoundIdentifiers& tree_ids,
                                                 bool has_default_user_id) {
  // A working copy that grows with each placement, so a key already planned hides the same key in
  // a lower source.
  std::vector<std::string> keys = container_keys;
  std::vector<Placement> plan;
  for (const char* k : IDENTIFIER_KEYS) {
    if (contains(set_keyword_keys, k) && !contains(keys, k)) {
      plan.push_back({k, PlacementSource::Keyword});
      keys.emplace_back(k);
    }
  }
  for (const auto& [k, v] : tree_ids) {
    (void)v;
    if (!contains(keys, k)) {
      plan.push_back({k, PlacementSource::Tree});
      keys.push_back(k);
    }
  }
  // The default is a last resort: a single identifier of any name, even run_id alone, keeps
  // user_id from being added.
  if (has_default_user_id && !identifiers_present(keys)) {
    plan.push_back({"user_id", PlacementSource::Default});
  }
  return plan;
}

bool identifiers_present(const std::vector<std::string>& container_keys) {
  for (const char* k : IDENTIFIER_KEYS) {
    if (contains(container_keys, k)) return true;
  }
  return false;
}

// True only for identifiers joined by conjunction; an empty map is false at every level.
// {"user_id": "a", "metadata": {}} fails because of its second key.
bool filter_tree_is_identifier_only(const FilterNode& node) {
  if (node.kind != FilterNode::Kind::Map || node.keys.empty()) return false;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    const FilterNode& value = node.items[i];
    // An OR of one clause means the same as that clause; with two or more it falls through to the
    // identifier test and is rejected.
    if (key == "AND" || (key == "OR" && value.items.size() == 1)) {
      if (value.kind != FilterNode::Kind::List || value.items.empty()) return false;
      for (const FilterNode& clause : value.items) {
        if (!filter_tree_is_identifier_only(clause)) return false;
      }
      continue;
    }
    // Stricter than scan_identifiers: the key must already be lower case, so "User_ID" fails here.
    const bool plain_identifier = is_identifier_key_name(key) && ascii_lower(key) == key &&
                                  value.kind == FilterNode::Kind::Text && !value.text.empty();
    if (!plain_identifier) return false;
  }
  return true;
}

// Searches top-level metadata and AND branches, never OR, where a clause need not hold. For
// "topic", {"AND": [{"metadata": {"topic": "x"}}]} gives "x". The first non-empty text wins.
std::optional<std::string> conjunctive_metadata_text(const FilterNode& node, std::string_view key) {
  if (node.kind != FilterNode::Kind::Map) return std::nullopt;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const FilterNode& value = node.items[i];
    if (node.keys[i] == "AND" && value.kind == FilterNode::Kind::List) {
      for (const FilterNode& clause : value.items) {
        // Returns only on a hit, so a clause without the key does not end the search of its
        // siblings.
        if (auto found = conjunctive_metadata_text(clause, key)) return found;
      }
    } else if (node.keys[i] == "metadata" && value.kind == FilterNode::Kind::Map) {
      for (std::size_t j = 0; j < value.keys.size(); ++j) {
        const FilterNode& wanted = value.items[j];
        if (value.keys[j] == key && wanted.kind == FilterNode::Kind::Text && !wanted.text.empty())
          return wanted.text;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client
