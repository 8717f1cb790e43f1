"""The pipeline component base and the marker for a component's main entry point."""

import inspect
from collections.abc import Callable
from typing import Any

_MAIN_MARKER = "__vorn_main__"


def main(func: Callable | None = None) -> Any:
    """Marks a method as the component's main entry point; usable as ``@main`` or ``@main()``."""

    def mark(f: Callable) -> Callable:
        setattr(f, _MAIN_MARKER, True)
        return f

    return mark if func is None else mark(func)


class Component:
    """Base of pipeline components.

    A run hands the caller's keyword arguments to the main entry point: the method marked with
    ``main`` (the most derived class's marker wins), else ``_run``.
    """

    def __init__(self) -> None:
        pass

    def get_main(self) -> Callable[..., Any]:
        for klass in type(self).__mro__:
            for name, value in vars(klass).items():
                target = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
                if getattr(target, _MAIN_MARKER, False):
                    return getattr(self, name)
        return self._run

    async def run(self, **kwargs: Any) -> Any:
        result = self.get_main()(**kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    async def _run(self, **kwargs: Any) -> Any:
        raise NotImplementedError(f"{type(self).__name__} defines no main entry point")
