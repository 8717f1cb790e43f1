"""The error base of the maker's libraries."""

from typing import Any, ClassVar, TypedDict


class DebugInfo(TypedDict, total=False):
    """Structured detail attached to an error; every key is optional."""

    class_name: str
    operation: str
    provider: str
    error_type: str
    missing_fields: list[str]
    invalid_fields: list[str]
    constraint: str
    provider_source: str


class BaseError(Exception):
    """Base of every library error: a code, a default message, recovery advice and debug info.

    Construction is keyword-only. A class that sets ``abstract = True`` in its own body is a root
    meant for catching and subclassing and cannot be instantiated itself.
    """

    abstract: ClassVar[bool] = True
    code: ClassVar[str | None] = None
    default_message: ClassVar[str] = "An error occurred."
    recovery: Any = None
    provider: ClassVar[str | None] = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # The flag describes the class that declares it; subclasses are concrete unless they
        # declare it themselves.
        if "abstract" not in vars(cls):
            cls.abstract = False

    def __init__(self, *, message: str | None = None, debug_info: DebugInfo | dict | None = None):
        if vars(type(self)).get("abstract", False):
            raise TypeError(f"{type(self).__name__} is abstract and cannot be instantiated")
        self.message = type(self).default_message if message is None else message
        self.debug_info = {} if debug_info is None else debug_info
        super().__init__(self.message)

    def __str__(self) -> str:
        return str(self.message)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(code={self.code!r}, message={self.message!r})"

    def __reduce__(self):
        # Keyword-only construction defeats Exception's default pickling by positional args.
        return (_rebuild, (type(self), self.message, self.debug_info), self.__dict__)


def _rebuild(cls: type[BaseError], message: str, debug_info: Any) -> BaseError:
    return cls(message=message, debug_info=debug_info)
