"""Prompt templates: ``{name}`` placeholders filled from a mapping.

Only placeholders whose name is given are replaced, so templates may hold literal JSON braces.
"""

import re
from collections.abc import Mapping
from typing import Any

from vorn_inference.schema import Message

_PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def render_template(template: str, values: Mapping[str, Any]) -> str:
    def replace(match: re.Match) -> str:
        name = match.group(1)
        if name not in values:
            return match.group(0)
        value = values[name]
        return "" if value is None else str(value)

    return _PLACEHOLDER.sub(replace, template)


def build_messages(system_template: str, user_template: str, values: Mapping[str, Any]) -> list[Message]:
    system = render_template(system_template or "", values)
    user = render_template(user_template or "", values)
    messages = [Message.system(system)] if system else []
    messages.append(Message.user(user))
    return messages
