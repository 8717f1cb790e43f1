import hashlib
import hmac
import logging
import os
import time
from datetime import date, datetime, timedelta, timezone
from datetime import time as dtime

import pytest

import vorn_memory.clients as clients
from vorn_memory.clients.constants import PEPPER
from vorn_memory.clients.utils import UTC_ISO_FORMAT, convert_to_utc_iso, hash_text

LOGGER = "vorn_memory.clients.utils"


@pytest.fixture
def local_zone():
    saved = os.environ.get("TZ")

    def use(tz):
        os.environ["TZ"] = tz
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def parse_warnings(caplog):
    return [r.args for r in caplog.records
            if r.name == LOGGER and r.msg == "memory_time_parse_failed error_type=%s"]


@pytest.mark.parametrize(
    "text,is_end,expected",
    [
        ("2025-01-01 12:30:45", False, "2025-01-01T05:30:45Z"),
        ("2025-01-01 12:30", False, "2025-01-01T05:30:00Z"),
        ("2025-01-01", False, "2024-12-31T17:00:00Z"),
        ("2025-01-01", True, "2025-01-01T16:59:59Z"),
        ("2025-01-01 12:30", True, "2025-01-01T05:30:00Z"),
        ("2025-01-01T12:30:45", False, "2025-01-01T05:30:45Z"),
        ("2025-01-01T12:30:45", True, "2025-01-01T05:30:45Z"),
        ("2025-01-01T12:30:45+07:00", True, "2025-01-01T05:30:45Z"),
        ("2025-01-01T12:30:45-05:00", False, "2025-01-01T17:30:45Z"),
        ("2025-01-01T12:30:45Z", False, "2025-01-01T12:30:45Z"),
        ("2025-01-01T12:30:45.987Z", True, "2025-01-01T12:30:45Z"),
        (" 2025-01-01 ", False, "2024-12-31T17:00:00Z"),
        ("2025-01-01T00:00", False, "2024-12-31T17:00:00Z"),
    ],
)
def test_conversion_table_seven_hours_east(local_zone, text, is_end, expected):
    local_zone("<+07>-7")
    assert convert_to_utc_iso(text, is_end) == expected
    assert convert_to_utc_iso(time_str=text, is_end_time=is_end) == expected


def test_format_constant():
    assert UTC_ISO_FORMAT == "%Y-%m-%dT%H:%M:%SZ"


@pytest.mark.parametrize("zone,winter,summer", [
    ("America/New_York", "2025-01-10T17:00:00Z", "2025-07-10T16:00:00Z"),
    ("Europe/Berlin", "2025-01-10T11:00:00Z", "2025-07-10T10:00:00Z"),
])
def test_each_input_uses_its_own_dates_offset(local_zone, zone, winter, summer):
    # Whatever today's offset is, one of the two dates lies across a daylight-saving change.
    local_zone(zone)
    assert convert_to_utc_iso("2025-01-10 12:00:00") == winter
    assert convert_to_utc_iso("2025-07-10T12:00:00") == summer


def test_naive_values_agree_with_the_hosts_local_time_rules(local_zone):
    # Every day of a year at the times that fall into skipped or repeated hours in New York.
    local_zone("America/New_York")
    day = date(2025, 1, 1)
    while day.year == 2025:
        for hh, mm in ((1, 30), (2, 30), (12, 0)):
            wall = datetime(day.year, day.month, day.day, hh, mm)
            expected = wall.astimezone(timezone.utc).strftime(UTC_ISO_FORMAT)
            assert convert_to_utc_iso(wall.strftime("%Y-%m-%d %H:%M")) == expected, wall
        day += timedelta(days=1)


def test_time_of_day_takes_todays_local_date(local_zone):
    local_zone("<+09>-9")
    zone = timezone(timedelta(hours=9))
    days = {datetime.now(zone).date()}
    result = convert_to_utc_iso("08:00:00")
    days.add(datetime.now(zone).date())  # in case the local day turned meanwhile
    expected = {datetime.combine(d, dtime(8, 0), zone).astimezone(timezone.utc)
                .strftime(UTC_ISO_FORMAT) for d in days}
    assert result in expected
    assert result.endswith("T23:00:00Z")  # the previous UTC day


@pytest.mark.parametrize("value", [None, "", "   ", 20250101, b"2025-01-01", "2025/01/01",
                                   "yesterday", "2025-01-01T25:00"])
def test_declined_without_a_log(caplog, value):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert convert_to_utc_iso(value) is None
    assert parse_warnings(caplog) == []


@pytest.mark.parametrize("value", ["2025-13-01", "2025-02-30", "2025-01-01 24:00", "25:00:00",
                                   "2025-01-01 1a:00:00"])
def test_invalid_fixed_shapes_warn_with_value_error(caplog, value):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert convert_to_utc_iso(value) is None
    assert parse_warnings(caplog) == [("ValueError",)]


def reference_digest(text, pepper=PEPPER):
    salt = hashlib.sha256((text + "_pick_wren").encode("utf-8")).hexdigest()[:32]
    key = f"{salt}|{pepper}".encode("utf-8")
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


@pytest.mark.parametrize("text", ["hello", "", "Grüße, 世界", "hello!"])
def test_hash_text_matches_the_reference_digest(text):
    digest = hash_text(text)
    assert digest == reference_digest(text) == hash_text(text)
    assert len(digest) == 64 and digest == digest.lower()
    assert digest != reference_digest(text, pepper="another_pepper_value")


def test_hash_text_known_value_and_distinct_texts():
    assert hash_text("hello") == "777cded1f0c1b60bc6754753166dcd2903f01c820f5dde5b1d2410312e159bd8"
    assert hash_text("hello") != hash_text("hellp")


def test_hash_text_encoding_error():
    with pytest.raises(RuntimeError) as info:
        hash_text("bad \ud800 text")
    assert str(info.value).startswith("Failed to hash text: encoding error: ")
    assert isinstance(info.value.__cause__, UnicodeEncodeError)
    assert str(info.value) == "Failed to hash text: encoding error: " + str(info.value.__cause__)


def test_clients_package_offers_exactly_the_constants():
    names = ["DATE_ONLY_LENGTH", "DATETIME_FULL_LENGTH", "DATETIME_NO_SEC_LENGTH", "PEPPER",
             "TIME_ONLY_LENGTH"]
    assert clients.__all__ == names
    assert clients.constants.__all__ == names
    assert [getattr(clients, n) for n in names] == [10, 19, 16, "vaxo_lunder_fickle_TORVA_8163", 8]
