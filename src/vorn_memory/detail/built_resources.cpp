/*
 * Keeps, in a list on the owner itself, the resources that were built for it. when_owner_goes()
 * looks there by identity, so an equal but different object, or an owner without the list, gives
 * kLetGo.
 */
#include "vorn_memory/detail/built_resources.hpp"

#include "host/semantics.hpp"

namespace vorn_memory::detail {

namespace {

constexpr const char* kBuiltAttr = "_vorn_built_resources";

}  // namespace

void mark_built_for(nb::handle owner, nb::handle resource) {
  nb::object built = nb::getattr(owner, kBuiltAttr, nb::none());
  if (built.is_none()) {
    built = nb::list();
    nb::setattr(owner, kBuiltAttr, built);
  }
  built.attr("append")(resource);
}

host::WhenOwnerGoes when_owner_goes(nb::handle owner, nb::handle resource) {
  nb::object built = nb::getattr(owner, kBuiltAttr, nb::none());
  if (!built.is_none()) {
    for (nb::handle known : host::list_copy(built)) {
      if (known.is(resource)) return host::WhenOwnerGoes::kRelease;
    }
  }
  return host::WhenOwnerGoes::kLetGo;
}

}  // namespace vorn_memory::detail
