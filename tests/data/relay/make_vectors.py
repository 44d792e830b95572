#!/usr/bin/python3
"""Writes vectors.json: signed hello and auth payloads from fixed Ed25519 seeds.

Run with Debian's interpreter (python3-nacl): /usr/bin/python3 make_vectors.py
The signatures are independent of our C++ code; the test checks that our payload bytes,
our message encoding and libsodium agree with them.
"""
import base64
import json
import os

from nacl.signing import SigningKey


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def canonical(value) -> str:
    # Equal to our canonical text for these payloads: ASCII keys, plain strings,
    # integers below 2**53 and a float whose shortest repr is in fixed form.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


MAC_SEED = bytes(range(0x00, 0x20))
RELAY_SEED = bytes(range(0x20, 0x40))
mac = SigningKey(MAC_SEED)
relay = SigningKey(RELAY_SEED)
mac_pub = b64url(bytes(mac.verify_key))
relay_pub = b64url(bytes(relay.verify_key))
mac_id = "k5ttbwd4xoqhu3zgtzhlcuqnua"


def hello_case(nonce, ts, relay_pub_field, relay_id_field):
    payload = canonical({"nonce": nonce, "relayId": relay_pub, "ts": ts})
    sig = b64url(relay.sign(payload.encode("utf-8")).signature)
    message = {"t": "hello", "nonce": nonce, "ts": ts, "ver": 1, "sig": sig}
    if relay_pub_field is not None:
        message["relayPub"] = relay_pub_field
    if relay_id_field is not None:
        message["relayId"] = relay_id_field
    return {"nonce": nonce, "ts": ts, "payload": payload, "sig": sig,
            "message": canonical(message)}


def auth_case(nonce, ts, name):
    payload = canonical({"id": mac_id, "nonce": nonce, "ts": ts})
    sig = b64url(mac.sign(payload.encode("utf-8")).signature)
    x_pub = b64url(bytes(range(0x40, 0x60)))  # stands in for the X25519 key; never used here
    message = {"t": "auth", "role": "mac", "id": mac_id, "edPub": mac_pub,
               "xPub": x_pub, "name": name, "sig": sig, "ts": ts}
    return {"id": mac_id, "nonce": nonce, "ts": ts, "name": name, "xPub": x_pub,
            "payload": payload, "sig": sig, "message": canonical(message)}


nonce = b64url(bytes(range(0xA0, 0xB0)))
vectors = {
    "mac": {"seedHex": MAC_SEED.hex(), "edPub": mac_pub},
    "relay": {"seedHex": RELAY_SEED.hex(), "edPub": relay_pub},
    "hello": [
        # The key under relayPub, an integral time stamp.
        hello_case(nonce, 1700000000123, relay_pub, None),
        # relayPub empty, the key under relayId, a fractional time stamp.
        hello_case(nonce, 1700000000123.5, "", relay_pub),
    ],
    "auth": [auth_case(nonce, 1700000000456, "Ada\u2019s Mac \u6f22")],
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")
with open(out, "w", encoding="utf-8") as f:
    json.dump(vectors, f, indent=2, ensure_ascii=False)
    f.write("\n")
