"""Named loggers whose calls never raise."""

import logging as _logging
from typing import Any


class _SafeLogger:
    """Wraps a standard logger; a failing log call is swallowed so it cannot change control flow."""

    __slots__ = ("_logger",)

    def __init__(self, logger: _logging.Logger) -> None:
        self._logger = logger

    @property
    def name(self) -> str:
        return self._logger.name

    @property
    def logger(self) -> _logging.Logger:
        return self._logger

    def _log(self, level: int, msg: Any, args: tuple, kwargs: dict) -> None:
        try:
            if self._logger.isEnabledFor(level):
                kwargs.setdefault("stacklevel", 3)
                if args:
                    try:
                        str(msg) % args
                    except Exception:  # noqa: BLE001
                        # Keep the record well-formed for every handler: text and args apart.
                        msg, args = "%s args=%r", (msg, args)
                self._logger.log(level, msg, *args, **kwargs)
        except Exception:  # noqa: BLE001 - a log call must never fail its caller
            pass

    def debug(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(_logging.DEBUG, msg, args, kwargs)

    def info(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(_logging.INFO, msg, args, kwargs)

    def warning(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(_logging.WARNING, msg, args, kwargs)

    def error(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(_logging.ERROR, msg, args, kwargs)

    def critical(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(_logging.CRITICAL, msg, args, kwargs)

    def exception(self, msg: Any, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("exc_info", True)
        self._log(_logging.ERROR, msg, args, kwargs)

    def log(self, level: int, msg: Any, *args: Any, **kwargs: Any) -> None:
        self._log(level, msg, args, kwargs)

    def isEnabledFor(self, level: int) -> bool:  # noqa: N802 - mirrors the standard logger
        return self._logger.isEnabledFor(level)

    def setLevel(self, level: int | str) -> None:  # noqa: N802
        self._logger.setLevel(level)


class LoggerManager:
    """Hands out named loggers backed by the standard ``logging`` hierarchy."""

    def get_logger(self, name: str | None = None) -> _SafeLogger:
        return _SafeLogger(_logging.getLogger(name or "vorn"))
