// Loggers from vorn_core's LoggerManager (the standard logging module when it is absent).
// Messages use %-style arguments; a log call never raises.
#pragma once

#include <string>

#include "host/common.hpp"

namespace host {

class Logger {
 public:
  Logger() = default;
  explicit Logger(nb::object logger) : logger_(std::move(logger)) {}

  template <typename... A>
  void debug(const char* fmt, A&&... a) const noexcept { log("debug", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void info(const char* fmt, A&&... a) const noexcept { log("info", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void warning(const char* fmt, A&&... a) const noexcept { log("warning", fmt, std::forward<A>(a)...); }
  template <typename... A>
  void error(const char* fmt, A&&... a) const noexcept { log("error", fmt, std::forward<A>(a)...); }

  bool enabled_for(int level) const noexcept;
  nb::handle handle() const { return logger_; }

 private:
  template <typename... A>
  void log(const char* method, const char* fmt, A&&... a) const noexcept {
    try {
      emit(method, nb::make_tuple(fmt, std::forward<A>(a)...));
    } catch (...) {
      swallow();
    }
  }
  void emit(const char* method, nb::tuple args) const;
  static void swallow() noexcept;
  nb::object logger_;
};

Logger get_logger(const std::string& name);

// warnings.warn(message, category, stacklevel) as a host caller `stacklevel` frames up would see.
void warn(nb::handle category, const std::string& message, int stacklevel = 2);

}  // namespace host
