#include "vorn_memory/knowledge/runtime_cleanup.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/specs.hpp"

namespace vorn_memory::knowledge::runtime_cleanup {

namespace {

using namespace nb::literals;
using host::Param;
using host::ParamKind;

constexpr const char* kModule = "vorn_memory.knowledge.runtime_cleanup";

nb::object loop_dict_entry(nb::handle loop, const char* name) {
  nb::object d = nb::getattr(loop, "__dict__", nb::none());
  if (d.is_none()) return nb::object();
  PyObject* v = PyDict_GetItemString(d.ptr(), name);  // borrowed, no error set
  return v ? nb::borrow(v) : nb::object();
}

// Runs when the owner closes the loop. The wrapper holds its state as bound arguments of a
// functools.partial, so the loop -> wrapper -> loop cycle stays visible to the collector.
nb::object close_with_registered_runtime_cleanup(host::Args& a) {
  nb::handle loop = a[0], earlier = a[1];
  const bool had_own_close = !host::truthy(a[2]);  // close came from the loop's type
  nb::handle callbacks_attr = a[3], patched_attr = a[4], logger = a[5], skip_message = a[6],
             runner = a[7];

  if (had_own_close) {
    if (loop_dict_entry(loop, "close").is_valid()) nb::delattr(loop, "close");
  } else {
    nb::setattr(loop, "close", earlier);
  }
  nb::setattr(loop, patched_attr, nb::bool_(false));

  nb::object callbacks = nb::getattr(loop, callbacks_attr, nb::none());
  if (callbacks.is_none() || nb::len(callbacks) == 0) {
    earlier();
    return nb::none();
  }
  if (host::truthy(loop.attr("is_running")())) {
    logger.attr("warning")(skip_message);
    earlier();
    return nb::none();
  }
  nb::list batch(callbacks);
  callbacks.attr("clear")();
  for (nb::handle callback : batch) runner(loop, callback, "logger"_a = logger);

  // A callback may register again while the batch runs, arming a wrapper over the close we just
  // restored; going through the loop's current close runs those late callbacks before closing.
  nb::object current = loop_dict_entry(loop, "close");
  const bool rearmed = had_own_close ? current.is_valid() : !current.is(earlier);
  if (rearmed) {
    loop.attr("close")();
  } else {
    earlier();
  }
  return nb::none();
}

nb::object make_close_wrapper_function() {
  std::vector<Param> params;
  for (const char* name :
       {"loop", "earlier_close", "earlier_close_on_loop", "callbacks_attr", "patched_attr",
        "logger", "skip_warning_message", "run_cleanup_callback_on_loop"}) {
    params.push_back(detail::arg(name));
  }
  return host::make_function(
      detail::spec(kModule, "close_with_registered_runtime_cleanup",
                   "Run the loop's registered clean-up callbacks, then close the loop.",
                   std::move(params)),
      close_with_registered_runtime_cleanup);
}

Options knowledge_options(nb::object logger) {
  return Options{std::move(logger), nb::str(kCallbacksAttr), nb::str(kPatchedAttr),
                 nb::str(kSkipWarning),
                 host::import_attr(kModule, "_run_knowledge_cleanup_callback_on_loop")};
}

}  // namespace

void register_callback(nb::handle loop, nb::handle cleanup_callback, const Options& o) {
  nb::object callbacks = nb::getattr(loop, o.callbacks_attr, nb::none());
  if (callbacks.is_none()) {
    callbacks = nb::list();
    nb::setattr(loop, o.callbacks_attr, callbacks);
  }
  callbacks.attr("append")(cleanup_callback);
  if (host::truthy(nb::getattr(loop, o.patched_attr, nb::bool_(false)))) return;

  nb::object earlier = loop.attr("close");
  const bool earlier_on_loop = loop_dict_entry(loop, "close").is_valid();
  nb::object wrapper = host::import_attr("functools", "partial")(
      make_close_wrapper_function(), loop, earlier, nb::bool_(earlier_on_loop), o.callbacks_attr,
      o.patched_attr, o.logger, o.skip_warning_message, o.run_cleanup_callback_on_loop);
  nb::setattr(loop, "close", wrapper);
  nb::setattr(loop, o.patched_attr, nb::bool_(true));
}

host::Coro run_cleanup_callback(nb::object callback, nb::object logger) {
  try {
    nb::object result = callback();
    if (host::truthy(host::import_attr("inspect", "isawaitable")(result))) co_await result;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancellation and exit requests pass
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    logger.attr("warning")(kCallbackFailed, type_name);
  }
  co_return nb::none();
}

void bind(nb::module_& m) {
  m.doc() =
      "Registers clean-up callbacks on an event loop so that runtime resources are released on "
      "that loop before it closes.";
  auto kw = detail::kwonly;

  m.attr("_LOOP_CLOSE_CALLBACKS_ATTR") = kCallbacksAttr;
  m.attr("_LOOP_CLOSE_PATCHED_ATTR") = kPatchedAttr;

  m.attr("register_loop_cleanup_callback_with_options") = host::make_function(
      detail::spec(
          kModule, "register_loop_cleanup_callback_with_options",
          "Register a callback to run on the loop when it is closed, under the given "
          "loop attribute names, skip warning and per-callback runner.",
          {detail::arg("loop"), detail::arg("cleanup_callback"), kw("logger"), kw("callbacks_attr"),
           kw("patched_attr"), kw("skip_warning_message"), kw("run_cleanup_callback_on_loop")}),
      [](host::Args& a) {
        register_callback(a[0], a[1], Options{a[2], a[3], a[4], a[5], a[6]});
        return nb::none();
      });

  m.attr("register_loop_cleanup_callback") = host::make_function(
      detail::spec(kModule, "register_loop_cleanup_callback",
                   "Register a knowledge runtime clean-up callback to run on the loop when it is "
                   "closed.",
                   {detail::arg("loop"), detail::arg("cleanup_callback"), kw("logger")}),
      [](host::Args& a) {
        register_callback(a[0], a[1], knowledge_options(a[2]));
        return nb::none();
      });

  m.attr("_run_cleanup_callback") = host::make_async_function(
      detail::spec(kModule, "_run_cleanup_callback",
                   "Run one clean-up callback, awaiting its result when it is awaitable.",
                   {detail::arg("callback"), kw("logger")}),
      [](host::Args& a) { return run_cleanup_callback(a[0], a[1]); });

  m.attr("_run_knowledge_cleanup_callback_on_loop") = host::make_function(
      detail::spec(kModule, "_run_knowledge_cleanup_callback_on_loop",
                   "Run one clean-up callback to completion on the stopped loop.",
                   {detail::arg("loop"), detail::arg("callback"), kw("logger")}),
      [](host::Args& a) {
        nb::object run_until_complete = a[0].attr("run_until_complete");
        run_until_complete(run_cleanup_callback(a[1], a[2]).into_host("_run_cleanup_callback"));
        return nb::none();
      });
}

}  // namespace vorn_memory::knowledge::runtime_cleanup
