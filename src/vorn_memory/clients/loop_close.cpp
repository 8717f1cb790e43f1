/*
 * Ties a client's clean-up callback to the closing of an event loop. Registration itself is left
 * to the shared runtime clean-up code, which receives the attribute names, the warning text and a
 * runner as options. The runner wraps the callback in a coroutine and drives it to its end on the
 * given loop.
 */
#include "vorn_memory/clients/loop_close.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/runtime_cleanup.hpp"

namespace vorn_memory::clients::loop_close {

namespace {

constexpr const char* kCallbacksAttr = "_vorn_memory_client_cleanup_callbacks";
constexpr const char* kPatchedAttr = "_vorn_memory_client_close_patched";
constexpr const char* kSkipWarning =
    "Skipping memory client cleanup during loop.close because the loop is still running";

host::Coro run_callback(nb::object callback, nb::object logger) {
  try {
    nb::object result = callback();
    // The callback may be a plain function; its result is awaited only if it is awaitable.
    if (host::is_awaitable(result)) co_await result;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancellation and exit requests pass
    if (!logger.is_none())
      host::Logger(logger).warning("memory_client_loop_cleanup_failed error_type=%s",
                                 host::type_name(e.value()));
  }
  co_return nb::none();
}

nb::object make_runner() {
  return host::make_function(
      detail::spec("vorn_memory.clients", "_run_client_cleanup_callback_on_loop",
                   "Run one memory-client clean-up to completion on the stopped loop.",
                   {detail::arg("loop"), detail::arg("callback"), detail::kwonly("logger")}),
      [](host::Args& a) -> nb::object {
        // Python raises RuntimeError here if the loop is running or already closed, so the runner
        // has to be called between those two states.
        a[0].attr("run_until_complete")(
            run_callback(a[1], a[2]).into_host("_run_client_cleanup_callback"));
        return nb::none();
      });
}

}  // namespace

void run_on_loop_close(nb::handle loop, nb::handle callback, nb::handle logger) {
  // A null handle becomes None, which run_callback checks for; an ordinary failure is then dropped
  // without a log entry.
  nb::object log = logger.is_valid() ? nb::borrow(logger) : nb::object(nb::none());
  knowledge::runtime_cleanup::Options options{log, nb::str(kCallbacksAttr),
                                              nb::str(kPatchedAttr), nb::str(kSkipWarning),
                                              make_runner()};
  knowledge::runtime_cleanup::register_callback(loop, callback, options);
}

}  // namespace vorn_memory::clients::loop_close
