// Loggers from vorn_core's LoggerManager (the standard logging module when it is absent).
// Messages use %-style arguments; a log call never raises.
#pragma once

#include <optional>
#include <string>

#include "host/common.hpp"

namespace host {

class Logger {
 public:
  Logger() = default;
  explicit Logger(nb::object logger) : logger_(std::move(logger)) {}

  template <typename... A>
  void debug(const char* fmt, A&&... a) const noexcept { log(10, "debug", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void info(const char* fmt, A&&... a) const noexcept { log(20, "info", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void warning(const char* fmt, A&&... a) const noexcept { log(30, "warning", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void error(const char* fmt, A&&... a) const noexcept { log(40, "error", fmt, std::forward<A>(a)...); }

  bool enabled_for(int level) const noexcept;
  // Whether a call at this level reaches the logger: as enabled_for, but a logger that cannot say
  // decides in its own method.
  bool may_log(int level) const;
  nb::handle handle() const { return logger_; }

 private:
  // The level is asked first, as the logger's own method would: a message nobody reads costs
  // no argument tuple and no call.
  template <typename... A>
  void log(int level, const char* method, const char* fmt, A&&... a) const noexcept {
    try {
      if (!may_log(level)) return;
      emit(method, nb::make_tuple(fmt, std::forward<A>(a)...));
    } catch (...) {
      swallow();
    }
  }
  // The logger's isEnabledFor(level); nullopt when it has none, fails or answers no bool.
  std::optional<bool> level_answer(int level) const noexcept;
  void emit(const char* method, nb::tuple args) const;
  static void swallow() noexcept;
  nb::object logger_;
};

Logger get_logger(const std::string& name);

// warnings.warn(message, category, stacklevel) as a host caller `stacklevel` frames up would see.
void warn(nb::handle category, const std::string& message, int stacklevel = 2);

}  // namespace host
