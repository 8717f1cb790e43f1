"""Refuses input that contains a banned phrase."""

import re
from collections.abc import Iterable
from dataclasses import dataclass, field

DEFAULT_MODEL_NAME = "en_core_web_sm"
BANNED_PHRASE_REASON = "Input contains a banned phrase."


@dataclass(frozen=True)
class GuardrailResult:
    is_safe: bool
    reason: str | None = None
    # The configured phrases that matched; kept apart from the reason so that logging the
    # reason never repeats input text.
    matched_phrases: tuple[str, ...] = field(default=())


class PhraseMatcherEngine:
    """Matches banned phrases case-insensitively, token by token.

    With ``use_spacy`` the text is tokenised by the spaCy pipeline ``nlp`` when given (a loaded
    pipeline the caller shares with others), else by ``model_name`` loaded at construction (a
    missing model fails here with a RuntimeError), and matched with spaCy's ``PhraseMatcher`` on
    lower-cased tokens. Without it, phrases match on word boundaries.

    A shared pipeline is only read here: checks use its tokenizer, and the matcher is this
    engine's own.
    """

    def __init__(
        self,
        banned_phrases: Iterable[str],
        use_spacy: bool = False,
        model_name: str = DEFAULT_MODEL_NAME,
        nlp=None,
    ) -> None:
        phrases = []
        for phrase in banned_phrases:
            if not isinstance(phrase, str):
                raise TypeError("banned phrases must be text")
            normalized = " ".join(phrase.split())
            if normalized and normalized.casefold() not in {p.casefold() for p in phrases}:
                phrases.append(normalized)
        self.banned_phrases = tuple(phrases)
        self.use_spacy = use_spacy
        self.model_name = model_name
        self._nlp = None
        self._matcher = None
        self._patterns: list[tuple[str, re.Pattern]] = []
        if use_spacy:
            self._init_spacy(nlp)
        else:
            self._patterns = [
                (p, re.compile(r"(?<!\w)" + r"\s+".join(map(re.escape, p.split())) + r"(?!\w)", re.IGNORECASE))
                for p in self.banned_phrases
            ]

    def _init_spacy(self, nlp) -> None:
        try:
            import spacy
            from spacy.matcher import PhraseMatcher
        except ImportError as exc:
            raise RuntimeError("spaCy is required for PhraseMatcherEngine with use_spacy=True") from exc
        if nlp is not None:
            self._nlp = nlp
        else:
            try:
                self._nlp = spacy.load(self.model_name)
            except Exception as exc:  # spaCy reports a missing model with several error kinds
                raise RuntimeError(f"spaCy model '{self.model_name}' cannot be loaded") from exc
        self._matcher = PhraseMatcher(self._nlp.vocab, attr="LOWER")
        for index, phrase in enumerate(self.banned_phrases):
            self._matcher.add(str(index), [self._nlp.make_doc(phrase)])

    def _matches(self, text: str) -> list[str]:
        if self._matcher is not None:
            # Runs of whitespace would become tokens of their own and split a phrase.
            doc = self._nlp.make_doc(" ".join(text.split()))
            found = {int(self._nlp.vocab.strings[match_id]) for match_id, _, _ in self._matcher(doc)}
            return [self.banned_phrases[i] for i in sorted(found)]
        return [phrase for phrase, pattern in self._patterns if pattern.search(text)]

    async def check_input(self, text: str) -> GuardrailResult:
        if not isinstance(text, str) or not text.strip():
            return GuardrailResult(is_safe=True)
        matched = self._matches(text)
        if matched:
            return GuardrailResult(is_safe=False, reason=BANNED_PHRASE_REASON, matched_phrases=tuple(matched))
        return GuardrailResult(is_safe=True)
