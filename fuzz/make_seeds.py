#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/: small,
real-shaped inputs (typed-stream archives from the test kit's encoder,
service replies, stored records, crash reports, component archives,
property lists). Run again after changing it; the files are kept in git."""
import hashlib
import io
import json
import os
import plistlib
import re
import sys
import zipfile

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


def archive(entries, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 10, 0, 0))
            info.compress_type = compression
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()

app = [("TidewickVoice.app/", b"", 0o40755),
       ("TidewickVoice.app/Contents/Info.plist", b"<plist version=\"1.0\"><dict/></plist>", 0o100644),
       ("TidewickVoice.app/Contents/MacOS/whisperkit-cli", b"\x7fELF" + b"\0" * 60, 0o100755)]
target("voice_zip", [archive(app), archive(app, zipfile.ZIP_STORED),
                     archive(app + [("TidewickVoice.app/Contents/link", b"../../x", 0o120777)]),
                     archive([("TidewickVoice.app/Contents/../../escape", b"x", 0o100644)])])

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
prefs = {"installsAutomatically": True, "lastCheck": 1700000000, "negative": -5, "name": "Tidewick",
         "history": b"\x00\x01", "nested": {"list": [1.5, "x", {"deep": [False]}]}}
keyed = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
         "$objects": ["$null", {"NS.string": "hi"}]}
target("property_list", [plistlib.dumps(prefs), plistlib.dumps(prefs, fmt=plistlib.FMT_BINARY),
                         plistlib.dumps(keyed, fmt=plistlib.FMT_BINARY), plistlib.dumps([[[[]]]])])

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
