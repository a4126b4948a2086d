#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/: small,
real-shaped inputs (typed-stream archives from the test kit's encoder,
service replies, stored records, crash reports, component archives,
property lists). Run again after changing it; the files are kept in git."""
import datetime
import hashlib
import io
import json
import os
import plistlib
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "tools"))
import mkchatdb  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")
HUB = "https://huggingface.co"
REVISION = "0" * 40


def target(name, seeds):
    """Replaces the generated seeds (named by digest); inputs that crashed a
    target once keep their own names and stay."""
    folder = os.path.join(CORPUS, name)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        if re.fullmatch(r"[0-9a-f]{16}", old):
            os.remove(os.path.join(folder, old))
    for data in seeds:
        if isinstance(data, str):
            data = data.encode()
        digest = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(folder, digest), "wb") as out:
            out.write(data)


def js(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


# ---- message texts ----
texts = ["hi", "café ☕ 😂", "Your verification code is 482913", "x" * 127, "y" * 128, "z" * 300,
         "\u7184 sits on the marker", "link https://example.com/a?b=c\nsecond line", "\ufffc(no text)"]
bodies = [mkchatdb.encode_body(t) for t in texts]
bodies.append(mkchatdb.encode_body("hi", mutable=True))
bodies.append(mkchatdb.encode_body("ab", runs=[(1, ((mkchatdb.PART, 0),)), (1, ((mkchatdb.PART, 1),))]))
utf16 = [b"\xff\xfe" + t.encode("utf-16-le") for t in ["hello", "😂 ok"]]
target("message_text",
       [b"\x00" + b for b in bodies] + [b"\x00" + b for b in utf16] + [b"\x02" + bodies[0]] +
       [b"\x01" + t.encode() for t in [" Hello \ufffc", "(no text) ok", "plain"]])
target("chat_text", bodies)

# ---- JSON ----
outbox = {"jobs": [
    {"outbox_id": "ob_1", "to": "+1 (555) 010-2000", "body": "Hello there", "media_url": "https://cdn.example.com/a.jpg"},
    {"outbox_id": "ob_2", "to": "someone@example.com", "receipt_version": 2,
     "parts": [{"kind": "text", "body": "See these"}, {"kind": "attachment", "url": "https://cdn.example.com/b.png"}]},
]}
links = {"ok": True, "links": [{"handle": "+15550102000", "contact_id": "c_1"}]}
candidates = {"contacts": [{"id": "c_1", "phone": "+15550102000"}]}
receipt = {"error": None, "guid": "4C1B-99", "observedSender": None, "service": "imessage", "status": "sent"}
batch = {"parts": [dict(receipt, index=0, kind="text"),
                   dict(receipt, guid="4C1B-9A", index=1, kind="attachment", status="delivered")],
         "receiptVersion": 2}
agent = {"cloudBase": "https://api.tidewick.app", "token": "t0k", "deviceId": "d_1", "locationId": "loc_1",
         "fromE164": None}
sync = {"locationId": "loc_1", "mode": "review", "since": 1700000000000, "createContactsSince": None}
group = {"requestId": "r1", "members": ["+15550102000", "a@example.com"], "text": "Hello all"}
incident = {"id": "9f2c", "occurredAt": 1714557600123, "kind": "apple_crash", "process": "TidewickAgent",
            "appVersion": "2.9.1", "build": "1234", "osVersion": "14.4.1", "errorClass": None, "httpStatus": 503,
            "sqliteCode": None, "osErrorCode": 54, "operation": None, "sendStage": "helper_exit",
            "sendRouting": {"imessageOnly": True, "pinnedChat": False, "emailRecipient": False,
                            "requestedService": "imessage"},
            "exitStatus": -11, "exception": "EXC_BAD_ACCESS",
            "frames": [{"image": "libsystem_c.dylib", "uuid": None, "offset": 4096, "symbol": "abort"}],
            "breadcrumbs": [{"at": 1714557500000, "code": "messages_database_unavailable", "active": True}]}
target("json_reader", [js(v) for v in [outbox, batch, agent, [1, -2, 3.5, 1e300, 18446744073709551615, None],
                                       {"nested": [[[[{"a": {}}]]]]}, "\u00e9\\u0000"]])
target("json_records",
       [b"\x00" + js(v) for v in [outbox, links, candidates, {"ok": False}]] +
       [b"\x01" + js(v) for v in [receipt, batch, ["read", "g", "sms", None, "a@example.com"]]] +
       [b"\x02" + js(agent), b"\x03" + js(sync), b"\x04" + js(group)] +
       [b"\x05" + js(incident), b"\x06" + js({"enabled": True, "language": "auto"})])

# ---- crash reports ----
def crash(process, path):
    header = {"app_name": process, "bug_type": "309", "app_version": "2.9.1", "timestamp": "2024-05-01 10:00:00.00 +0000"}
    body = {"procName": process, "procPath": path,
            "bundleInfo": {"CFBundleIdentifier": "com.corviworks.tidewick", "CFBundleShortVersionString": "2.9.0",
                           "CFBundleVersion": "1234"},
            "captureTime": "2024-05-01 10:00:00.1234 +0200",
            "osVersion": {"train": "macOS 14.4.1", "build": "23E224"},
            "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV"},
            "termination": {"namespace": "SIGNAL", "code": 11},
            "faultingThread": 1,
            "usedImages": [{"name": process, "uuid": "0A1B2C3D-0000-4000-8000-00000000000A"}, {"name": "libsystem_c.dylib"}],
            "threads": [{"frames": []}, {"frames": [{"imageIndex": 1, "imageOffset": 4096, "symbol": "abort"},
                                                    {"imageIndex": 0, "imageOffset": 81920}]}]}
    return json.dumps(header) + "\n" + json.dumps(body, indent=2) + "\n"

target("crash_report", [crash("TidewickAgent", "/Applications/Tidewick.app/Contents/MacOS/TidewickAgent"),
                        crash("Tidewick", "/Applications/Tidewick.app/Contents/MacOS/Tidewick"),
                        crash("sendhelm", "/opt/Tidewick.app/Contents/Resources/sendhelm-runtime/sendhelm")])

# ---- the voice component ----
sha = hashlib.sha256(b"package").hexdigest()
manifest = {"url": f"https://downloads.tidewick.app/components/voice-{sha}.zip", "sha256": sha, "size": 1000,
            "unpacked_size": 4000,
            "files": {"TidewickVoice.app/Contents/MacOS/whisperkit-cli": sha,
                      "TidewickVoice.app/Contents/Info.plist": sha},
            "downloads": {"models/openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin":
                          {"url": f"{HUB}/argmaxinc/whisperkit-coreml/resolve/{REVISION}/openai_whisper-tiny/"
                                  "AudioEncoder.mlmodelc/weights/weight.bin", "size": 100},
                          "models/tokenizer.json":
                          {"url": f"{HUB}/openai/whisper-tiny/resolve/{REVISION}/tokenizer.json", "size": 10}}}
target("voice_manifest", [json.dumps(manifest, indent=2)])


# ---- ZIP archives as entry lists (the layout of fuzz/zip_entries.hpp) ----
FILE, FOLDER, LINK, DOS, FIFO, DEVICE, SOCKET, UNTYPED = range(8)
WORDS = ["", "TidewickVoice.app/Contents/", "../", "./", "/", "MacOS/", "whisperkit-cli", "Info.plist",
         "Resources/", "link", "..", "Tidewick.app/Contents/"]


def zname(text):
    """A name in the target's coding: the longest word at each place, else the byte."""
    raw = text.encode()
    tokens = []
    while raw:
        word = max((w for w in WORDS[1:] if raw.startswith(w.encode())), key=len, default=None)
        if word is None:
            tokens.append(raw[0])
            raw = raw[1:]
        else:
            tokens.append(WORDS.index(word))
            raw = raw[len(word):]
    assert len(tokens) < 256
    return bytes([len(tokens)] + tokens)


def entry(kind, name, perm=0o644, data=b"", target="", deflate=False, dup=None, copies=0, odd=0, declared=None,
          run=None):
    """One entry; `run` is (fill byte, length) for a large filled file, `dup` the
    index of an earlier entry whose name is used again."""
    if declared is not None:
        odd |= 8
    op = kind | (0x08 if deflate else 0) | (0x10 if copies else 0) | (0x20 if odd else 0) | \
        (0x80 if dup is not None else 0)
    out = bytes([op]) + perm.to_bytes(2, "little")
    if dup is not None:
        out += bytes([dup])
    if copies:
        out += bytes([copies])
    if odd:
        out += bytes([odd])
    if declared is not None:
        out += declared.to_bytes(4, "little")
    if dup is None:
        out += zname(name)
    if kind == LINK:
        return out + zname(target)
    if run is not None:
        return out + bytes([0x80, run[0], 0]) + run[1].to_bytes(3, "little")
    assert len(data) < 128
    return out + bytes([len(data)]) + data


VOICE = "TidewickVoice.app/Contents/"
voice = [entry(FOLDER, "TidewickVoice.app/", 0o755),
         entry(FILE, VOICE + "Info.plist", data=b"<plist version=\"1.0\"><dict/></plist>", deflate=True),
         entry(FILE, VOICE + "MacOS/whisperkit-cli", 0o755, data=b"\x7fELF" + b"\0" * 12)]
target("voice_zip", [b"".join(voice),
                     b"".join(voice + [entry(LINK, VOICE + "link", 0o777, target="../../x")]),
                     b"".join(voice + [entry(FILE, "", dup=2)]),
                     entry(FILE, VOICE + "../../escape", data=b"x"),
                     entry(FILE, VOICE + "Resources/big", run=(0, 5 * 1024 * 1024), deflate=True),
                     entry(FILE, VOICE + "MacOS/whisperkit-cli", 0o4755, data=b"x", declared=1 << 20),
                     entry(DOS, VOICE + "Resources/a", data=b"a", copies=40) + entry(FIFO, VOICE + "fifo"),
                     entry(FILE, VOICE + "MacOS//whisperkit-cli", 0o755, data=b"x", odd=2)])

APP = "Tidewick.app/Contents/"
bundle = [entry(FOLDER, "Tidewick.app/", 0o755), entry(FOLDER, APP + "MacOS/", 0o755),
          entry(FILE, APP + "Info.plist", data=b"<plist version=\"1.0\"><dict/></plist>", deflate=True),
          entry(FILE, APP + "MacOS/Tidewick", 0o755, data=b"\x7fELF" + b"\0" * 12),
          entry(FOLDER, APP + "Frameworks/Kit.framework/Versions/A/", 0o755),
          entry(LINK, APP + "Frameworks/Kit.framework/Versions/Current", 0o777, target="A")]
target("update_archive", [
    b"".join(bundle),
    # A read-only folder with a file in it: the work folder must still go.
    b"".join(bundle + [entry(FOLDER, APP + "Resources/", 0o555),
                       entry(FILE, APP + "Resources/x", 0o444, data=b"x")]),
    b"".join(bundle + [entry(FILE, "", 0o6755, data=b"y", dup=3)]),
    entry(LINK, "out", target="../canary") + entry(FILE, "out/x", data=b"x"),
    entry(LINK, "abs", target="/tmp") + entry(FILE, "/abs", data=b"x"),
    # Each link alone stays inside; through the first, the second climbs out.
    entry(FOLDER, "d/", 0o755) + entry(LINK, "d/l", target="..") + entry(LINK, "m", target="d/l/.."),
    entry(FILE, APP + "f", data=b"z", copies=210),
    entry(FILE, APP + "big", run=(0x41, 2 * 1024 * 1024), deflate=True, copies=2),
    entry(FILE, APP + "lie", data=b"abc", declared=1, deflate=True),
    entry(DEVICE, "dev", 0o666) + entry(SOCKET, "sock") + entry(UNTYPED, "plain", 0o7777, data=b"p"),
    entry(FILE, "enc", data=b"e", odd=1 | 4)])

# ---- handles, URLs and paths ----
target("input_checks",
       [b"\x00" + h.encode() for h in ["+1 (555) 010-2000", "5550102000", "Someone@Example.COM ", "x@txt.att.net",
                                       "+44 20 7946 0018"]] +
       [b"\x01" + u.encode() for u in ["https://api.tidewick.app", "https://user@127.0.0.1:8443/base/"]] +
       [b"\x02" + u.encode() for u in ["https://cdn.example.com/a.jpg\n/b.png?x=1",
                                       "https://93.184.216.34:8443/x\nhttps://[2001:db8::1]/y"]] +
       [b"\x03" + f"{HUB}/argmaxinc/whisperkit-coreml/resolve/{REVISION}/openai_whisper-tiny/config.json".encode(),
        b"\x03" + f"{HUB}/openai/whisper-tiny/resolve/{REVISION}/%2e%2e/x".encode()] +
       [b"\x04" + p.encode() for p in ["TidewickVoice.app/Contents/MacOS/whisperkit-cli", "a/./b//c"]] +
       [b"\x05" + a.encode() for a in ["192.168.0.1", "::ffff:8.8.8.8", "2001:4860:4860::8888"]])

# ---- property lists ----
def bplist(objects, top=0):
    """A binary property list from encoded objects whose references are one
    byte each: graphs plistlib never writes (cycles, a key twice)."""
    out = b"bplist00"
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    out += b"".join(o.to_bytes(2, "big") for o in offsets)
    return out + bytes(6) + bytes([2, 1]) + len(objects).to_bytes(8, "big") + top.to_bytes(8, "big") + \
        table.to_bytes(8, "big")


def bstr(text):
    return bytes([0x50 | len(text)]) + text.encode()


def bint(value):
    return b"\x13" + value.to_bytes(8, "big", signed=True)


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


when = datetime.datetime(2024, 5, 1, 10, 0, 0)
every = {"string": "Tidewick", "unicode": "caf\u00e9 \U0001F602", "empty": "", "true": True, "false": False,
         "zero": 0, "negative": -5, "int64_min": -(1 << 63), "int64_max": (1 << 63) - 1, "uint64_max": (1 << 64) - 1,
         "real": 1.5, "tiny": 5e-324, "date": when, "epoch": datetime.datetime(2001, 1, 1),
         "old": datetime.datetime(1900, 1, 1), "data": b"\x00\x01\xff", "no_data": b"", "array": [], "dict": {},
         "nested": {"list": [1.5, "x", {"deep": [False, [when, b"z"]]}]}}
keyed = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
         "$objects": ["$null", {"NS.string": "hi", "$class": plistlib.UID(2)},
                      {"$classname": "NSString", "$classes": ["NSString", "NSObject"]}]}
xml_duplicate = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                 b"<key>a</key><integer>1</integer><key>a</key><string>two</string>"
                 b"<key>n</key><integer>-9223372036854775808</integer><key>r</key><real>nan</real>"
                 b"<key>d</key><data>\n  AAEC\n  /w==\n</data><!-- a comment --><key>e</key><array/>"
                 b"</dict></plist>")
target("property_list", [
    plistlib.dumps(every), plistlib.dumps(every, fmt=plistlib.FMT_BINARY),
    plistlib.dumps(keyed, fmt=plistlib.FMT_BINARY),
    # Around the depth limit of 64 levels, in both forms.
    plistlib.dumps(nested(63, 1)), plistlib.dumps(nested(65, 1)),
    plistlib.dumps(nested(63, {"k": 1}), fmt=plistlib.FMT_BINARY), plistlib.dumps(nested(65, 1), fmt=plistlib.FMT_BINARY),
    xml_duplicate,
    # A dictionary naming one key twice; an array that holds itself; a
    # dictionary and an array that hold each other; a UID at the top.
    bplist([b"\xd2\x01\x01\x02\x03", bstr("a"), bint(1), bint(-1)]),
    bplist([b"\xa2\x00\x01", bint(7)]),
    bplist([b"\xd1\x01\x02", bstr("k"), b"\xa1\x00"]),
    bplist([b"\x80\x05"])])


# ---- signing manifest, the agent's output to the app, the account file, the app's files ----
import gzip  # noqa: E402
digest = hashlib.sha256(b"Tidewick").hexdigest()
signed = {"teamIdentifier": "T1DEW1CK00", "keyId": hashlib.sha256(b"key").hexdigest(),
          "files": {"Contents/Info.plist": {"sha256": digest, "mode": "0644"},
                    "Contents/MacOS/Tidewick": {"sha256": digest, "mode": "0755"},
                    "Contents/Resources/current": {"link": "../MacOS/Tidewick"}}}
target("signature_manifest", [json.dumps(signed, indent=2) + "\n",
                              json.dumps(dict(signed, files={"whisperkit-cli": {"sha256": digest, "mode": "0755"}}))])

conversation = {"id": "iMessage;-;+15550102000", "chat_id": 7, "handle": "+15550102000", "service": "iMessage",
                "title": "+1 (555) 010-2000", "preview": "See you", "last_message_at": 1714557600.5,
                "pending_count": 2, "ignored": False, "linked_contact_id": None}
contact = {"id": "c_1", "name": "Ana Díaz", "email": "ana@example.com", "phone": None, "tags": ["lead"]}
event = {"code": "messages_database_unavailable", "first_at": 1714557500000, "last_at": 1714557600000, "count": 3,
         "active": True, "recovered_at": None}
replies = [
    (0, {"__private": {"snake_case_key": [{"a_b_c": 1}]}, "already_": True, "camelKey": None}),
    (1, {"history_enabled": True, "pending_count": 2, "conversations": [conversation]}),
    (2, {"contacts": [contact], "approved_contact_id": "c_1"}),
    (3, {"contact": contact}),
    (4, {"history_enabled": False, "history_requested": "new", "pending": {"delivered": 2, "missing": 0}}),
    (4, {"history": {"capped": False, "duplicates": 0, "imported": 12, "skipped": 1, "skipped_files": 0},
         "history_enabled": True, "ok": True}),
    (5, {"count": 2, "unreadable_count": 0, "receipt_report_errors": 1, "events": [event]}),
    (6, {"chats": [{"id": "iMessage;-;+15550102000", "lastSender": "a@example.com"}, {"id": "SMS;-;+15550102000"}],
         "iMessageOnly": True, "selected": "iMessage;-;+15550102000"}),
    (7, {"target_text": "See you"}),
    (8, {"identifier": "+15550102000"}),
    (9, {"location_id": "loc_1", "groups": [{"id": "iMessage;+;chat1", "name": None,
                                             "members": [{"address": "+15550102000", "contact_id": "c_1"}]}]}),
    (10, {"messages": [{"id": "G-1", "outgoing": False, "sender": "+15550102000", "body": "Hello all",
                        "at": 1714557600000, "attachments": 0}]}),
    (11, {"status": "sent"}),
    (11, {"enabled": True, "language": "auto", "downloadBytes": 154000000}),
]
target("agent_output", [bytes([choice]) + js(value) for choice, value in replies])


def account(display="+15550102000", aliases=("+15550102000", "a@example.com")):
    return {"com.apple.ids.service.com.apple.madrid": {
        "EnabledAccounts": ["A1B2"],
        "Accounts": {"A1B2": {"UserDisabled": False, "DisplayName": display,
                              "Aliases": [{"Alias": a, "Status": 5} for a in aliases]}}}}

accounts = [plistlib.dumps(account(), fmt=plistlib.FMT_BINARY), plistlib.dumps(account("Ana@Example.com ", ("ana@example.com",))),
            plistlib.dumps(account("+15550102000", ("a@example.com",)), fmt=plistlib.FMT_BINARY)]
target("messages_account", [b"\x00" + a for a in accounts] + [b"\x01" + a for a in accounts[:2]] +
       [b"\x00" + gzip.compress(accounts[0], mtime=0)])

history = {"automatic": True,
           "lastCheck": {"at": 1714557600000, "trigger": "launch", "outcome": "up_to_date", "targetBuild": "1234"},
           "lastBlock": {"at": 1714500000000, "trigger": "manual", "outcome": "signature_invalid"},
           "lastFeedRequestAt": 1714557600000}
target("app_files", [b"\x00" + js({"locationId": "loc_1", "mode": "review", "since": 1700000000000}),
                     b"\x00" + js(dict(sync, mode="both", createContactsSince=1700000000001)),
                     b"\x01" + (json.dumps({"cloudBase": "https://cloud.tidewick.app", "token": "t0k-123"}, indent=2)
                                + "\n").encode(),
                     b"\x01" + js(agent),
                     b"\x02" + plistlib.dumps(history, fmt=plistlib.FMT_BINARY),
                     b"\x02" + plistlib.dumps(dict(history, historyUnavailable=True))])


# ---- the app model's outside input: links, the service's replies, the update feed ----
# app_links: a route byte (0: the start argument, 1: a later start's hand-over line), then the link.
links = ["tidewick://pair?code=482913", "tidewick://pair?code=48%2029%2013&cloud=https%3A%2F%2Fcloud.tidewick.app",
         "tidewick://pair?cloud=https://cloud.oakmantle.studio/&code=ABC-123",
         "tidewick://pair?cloud=https%3A%2F%2Fevil.example&code=1",
         "tidewick://pair?cloud=https%3A%2F%2F%40cloud.tidewick.app&code=1",
         "tidewick://pair?cloud=https%3A%2F%2Fcloud.tidewick.app%3A8443", "tidewick://review", "TIDEWICK:///Review",
         "tidewick://anything/review?code=9", "https://cloud.tidewick.app/pair?code=1", "tidewick:pair?code=%E2%80%8B7"]
target("app_links", [bytes([route]) + link.encode() for route in (0, 1) for link in links])

# account_replies: 0 pairing reply, 1 account reply, 2 CRM details alone; then a status byte
# (0 none, 1-3 200, 4 400, 5 401, 6 201, 7 500) and the body.
location = "Ab3dE5gH9jK1mN0pQr2s"
account = {"ok": True, "online": True, "from_e164": "+15550102000", "account_name": "Harbor Dental",
           "company_name": "Harbor Group", "location_id": location, "user_name": "Ana", "user_email": "ana@x.io",
           "user_photo_url": "https://cdn.example/ana.png", "logo_url": "http://cdn.example/logo.png",
           "conversations_url": f"https://app.crm.example/v2/location/{location}/conversations/conversations",
           "subscription_label": "Pro", "billing_status": "active", "agency_name": "Agency",
           "agency_logo_url": "https://cdn.example/agency.png", "location_name": None,
           "marketplace_plan_name": "Growth", "marketplace_status_label": "Installed"}
pairings = [(1, {"ok": True, "token": "t0k3n", "location_id": location}), (1, {"ok": 1, "token": "a b"}),
            (4, {"ok": False, "error": "bad_code"}), (1, {"ok": True, "token": 7}), (7, {"error": "bad_code"})]
target("account_replies",
       [b"\x00" + bytes([status]) + js(body) for status, body in pairings] + [b"\x00\x01<html>busy</html>"] +
       [b"\x01" + bytes([status]) + js(account) for status in (1, 5, 7)] +
       [b"\x01\x01" + js({"ok": True, "online": 0}), b"\x01\x01" + js([{"ok": True, "online": True}]), b"\x01\x00"] +
       [b"\x02" + js(account),
        b"\x02" + js(dict(account, conversations_url=f"https://[::1]/v2/location/{location}/conversations/conversations"))])

# update_feed: 0 the reader alone, 1 the updater's check (a byte: status and automatic install), 2 three
# releases (version and build, NUL between them) for the order.
sha = hashlib.sha256(b"Tidewick.zip").hexdigest()
feeds = [{"ok": True, "version": "1.5.0", "build": "150", "url": "https://downloads.tidewick.app/Tidewick-1.5.0.zip",
          "sha256": sha, "releasedAt": "2024-05-01T10:00:00Z"},
         {"ok": True, "version": "1.4.0", "build": 140, "url": "https://downloads.tidewick.app/a.zip",
          "sha256": sha.upper()},
         {"ok": True, "version": "1.3.9", "build": "0139", "url": "HTTPS://downloads.tidewick.app/b.zip", "sha256": sha},
         {"ok": "true", "version": "2", "build": "1", "url": "https://x", "sha256": sha}]
target("update_feed",
       [b"\x00" + js(feed) for feed in feeds] + [b"\x01" + bytes([choice]) + js(feeds[0]) for choice in (0, 8, 6, 7)] +
       [b"\x01\x08" + js(feeds[1])] +
       [b"\x02" + "\0".join(parts).encode() for parts in
        [["1.4.0", "140", "1.5.0", "150", "1.10.0", ""], ["1.4.0", "", "1.4.0a", "", "01.4", ""],
         ["2.0", "-10", "2.0", "-9", "2.0", "-9a"], ["1.0", "007", "1.0", "7", "1.0", "99999999999999999999"]]])
