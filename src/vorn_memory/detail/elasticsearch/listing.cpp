#include "vorn_memory/detail/elasticsearch/listing.hpp"

#include <map>

namespace vorn_memory::detail::elasticsearch {

namespace {

std::map<std::string, unsigned long long>& write_generations() {
  // Never destroyed: writes may still be counted while the process exits.
  static auto* generations = new std::map<std::string, unsigned long long>();
  return *generations;
}

}  // namespace

unsigned long long write_generation(const std::string& index) {
  auto found = write_generations().find(index);
  return found == write_generations().end() ? 0 : found->second;
}

void note_write(const std::string& index) { ++write_generations()[index]; }

}  // namespace vorn_memory::detail::elasticsearch
