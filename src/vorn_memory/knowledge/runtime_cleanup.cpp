/*
 * Registers clean-up callbacks for an event loop and supplies the runner that executes them as the
 * loop closes. Registration packs a logger, two loop attribute names, a warning text and a runner
 * into `Options` and hands them to the host's loop-close registry. The knowledge runner drives
 * `run_cleanup_callback` to completion on the loop, which must be stopped but not yet closed.
 */
#include "vorn_memory/knowledge/runtime_cleanup.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::knowledge::runtime_cleanup {

namespace {

using namespace nb::literals;
using host::Param;
using host::ParamKind;

constexpr const char* kModule = "vorn_memory.knowledge.runtime_cleanup";

// The values must follow the field order of `Options`. The runner is fetched from the Python
// module at each registration, so `bind` must have set it by then, and a replacement placed on the
// module applies to later registrations.
Options knowledge_options(nb::object logger) {
  return Options{std::move(logger), nb::str(kCallbacksAttr), nb::str(kPatchedAttr),
                 nb::str(kSkipWarning),
                 host::import_attr(kModule, "_run_knowledge_cleanup_callback_on_loop")};
}

}  // namespace

void register_callback(nb::handle loop, nb::handle cleanup_callback, const Options& o) {
  host::on_loop_close(loop, cleanup_callback, o);
}

// Accepts plain and async callbacks alike: the callback is called first, and its result is awaited
// only if it turns out to be awaitable. An ordinary Python error ends in a warning and a normal
// return, so it does not reach whoever runs the callback.
host::Coro run_cleanup_callback(nb::object callback, nb::object logger) {
  try {
    nb::object result = callback();
    if (host::truthy(host::import_attr("inspect", "isawaitable")(result))) co_await result;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancellation and exit requests pass
    // Only the name of the error's type is logged; its message, which may carry runtime details,
    // stays out of the log.
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    logger.attr("warning")(kCallbackFailed, type_name);
  }
  co_return nb::none();
}

void bind(nb::module_& m) {
  m.doc() =
      "Registers clean-up callbacks on an event loop so that runtime resources are released on "
      "that loop before it closes.";
  using detail::kwonly;

  m.attr("_LOOP_CLOSE_CALLBACKS_ATTR") = kCallbacksAttr;
  m.attr("_LOOP_CLOSE_PATCHED_ATTR") = kPatchedAttr;

  m.attr("register_loop_cleanup_callback_with_options") = host::make_function(
      detail::spec(kModule, "register_loop_cleanup_callback_with_options",
                   "Register a callback to run on the loop when it is closed, under the given "
                   "loop attribute names, skip warning and per-callback runner.",
                   {detail::arg("loop"), detail::arg("cleanup_callback"), kwonly("logger"),
                    kwonly("callbacks_attr"), kwonly("patched_attr"),
                    kwonly("skip_warning_message"), kwonly("run_cleanup_callback_on_loop")}),
      [](host::Args& a) {
        // Positions 2 to 6 are the keyword arguments in the order declared above, which is also
        // the field order of `Options`; the two must change together.
        register_callback(a[0], a[1], Options{a[2], a[3], a[4], a[5], a[6]});
        return nb::none();
      });

  m.attr("register_loop_cleanup_callback") = host::make_function(
      detail::spec(kModule, "register_loop_cleanup_callback",
                   "Register a knowledge runtime clean-up callback to run on the loop when it is "
                   "closed.",
                   {detail::arg("loop"), detail::arg("cleanup_callback"), kwonly("logger")}),
      [](host::Args& a) {
        register_callback(a[0], a[1], knowledge_options(a[2]));
        return nb::none();
      });

  m.attr("_run_cleanup_callback") = host::make_async_function(
      detail::spec(kModule, "_run_cleanup_callback",
                   "Run one clean-up callback, awaiting its result when it is awaitable.",
                   {detail::arg("callback"), kwonly("logger")}),
      [](host::Args& a) { return run_cleanup_callback(a[0], a[1]); });

  m.attr("_run_knowledge_cleanup_callback_on_loop") = host::make_function(
      detail::spec(kModule, "_run_knowledge_cleanup_callback_on_loop",
                   "Run one clean-up callback to completion on the stopped loop.",
                   {detail::arg("loop"), detail::arg("callback"), kwonly("logger")}),
      [](host::Args& a) {
        // Fetched before the coroutine is created, so a loop without this method fails without
        // leaving a coroutine that was never awaited.
        nb::object run_until_complete = a[0].attr("run_until_complete");
        // Blocks until the callback is done. asyncio refuses this call on a running or closed
        // loop, so it has to come before the real close.
        run_until_complete(run_cleanup_callback(a[1], a[2]).into_host("_run_cleanup_callback"));
        return nb::none();
      });
}

}  // namespace vorn_memory::knowledge::runtime_cleanup
