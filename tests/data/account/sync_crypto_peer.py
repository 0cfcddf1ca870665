#!/usr/bin/python3
# An independent implementation of the settings backup envelope, for cross-checks.
# Argon2id from argon2-cffi, ChaCha20-Poly1305 from cryptography, HChaCha20 written here
# (cryptography has no XChaCha20). Reads one JSON request on stdin, writes one JSON answer.
import base64
import binascii
import json
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MASK = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & MASK) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# The HChaCha20 test vector of the XChaCha20 draft (section 2.2.1).
assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")) == \
    bytes.fromhex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")


def b64d(text):
    return base64.b64decode(text.encode(), validate=True)


def b64e(data):
    return base64.b64encode(data).decode()


def xseal(key, plain):
    nonce = os.urandom(24)
    aead = ChaCha20Poly1305(hchacha20(key, nonce[:16]))
    return {"nonce": b64e(nonce), "ciphertext": b64e(aead.encrypt(b"\0" * 4 + nonce[16:], plain, None))}


def xopen(key, blob):
    nonce = b64d(blob["nonce"])
    aead = ChaCha20Poly1305(hchacha20(key, nonce[:16]))
    return aead.decrypt(b"\0" * 4 + nonce[16:], b64d(blob["ciphertext"]), None)


def derive(password, kdf):
    return hash_secret_raw(password.encode(), b64d(kdf["salt"]), time_cost=kdf["iterations"],
                           memory_cost=kdf["memoryKiB"], parallelism=kdf["parallelism"],
                           hash_len=32, type=Type.ID, version=19)


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    if op == "derive":
        out = {"key": derive(req["password"], req["kdf"]).hex()}
    elif op == "seal":
        out = xseal(bytes.fromhex(req["key"]), bytes.fromhex(req["plain"]))
    elif op == "open":
        try:
            out = {"plain": xopen(bytes.fromhex(req["key"]), req["blob"]).hex()}
        except (InvalidTag, binascii.Error, ValueError):
            out = {"error": "refused"}
    elif op == "seal_envelope":
        kdf = {"algorithm": req.get("algorithm", "argon2id"), "salt": b64e(os.urandom(32)),
               "memoryKiB": req["memoryKiB"], "iterations": req["iterations"],
               "parallelism": req["parallelism"]}
        data_key = os.urandom(32)
        out = {"version": 2, "kdf": kdf,
               "wrappedDataKey": xseal(derive(req["password"], kdf), data_key),
               "payload": xseal(data_key, req["payload"].encode())}
    elif op == "open_envelope":
        env = req["envelope"]
        data_key = xopen(derive(req["password"], env["kdf"]), env["wrappedDataKey"])
        out = {"payload": xopen(data_key, env["payload"]).decode()}
    else:
        raise SystemExit("unknown op " + op)
    json.dump(out, sys.stdout)


main()
