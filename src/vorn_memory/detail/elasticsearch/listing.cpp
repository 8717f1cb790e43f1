#include "vorn_memory/detail/elasticsearch/listing.hpp"

#include <map>

namespace vorn_memory::detail::elasticsearch {

namespace {

struct Generations {
  unsigned long long all = 0;      // every insert
  unsigned long long unowned = 0;  // inserts whose owner was unknown
  std::map<std::string, unsigned long long> owned;
};

std::map<std::string, Generations>& write_generations() {
  // Never destroyed: writes may still be counted while the process exits.
  static auto* generations = new std::map<std::string, Generations>();
  return *generations;
}

}  // namespace

unsigned long long write_generation(const std::string& index,
                                    const std::optional<std::string>& owner) {
  auto found = write_generations().find(index);
  if (found == write_generations().end()) return 0;
  const Generations& g = found->second;
  if (!owner) return g.all;
  auto by_owner = g.owned.find(*owner);
  return g.unowned + (by_owner == g.owned.end() ? 0 : by_owner->second);
}

void note_write(const std::string& index) {
  Generations& g = write_generations()[index];
  ++g.all;
  ++g.unowned;
}

void note_owned_write(const std::string& index, const std::string& owner) {
  Generations& g = write_generations()[index];
  ++g.all;
  ++g.owned[owner];
}

}  // namespace vorn_memory::detail::elasticsearch
