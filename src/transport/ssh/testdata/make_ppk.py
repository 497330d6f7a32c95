#!/usr/bin/python3
"""Writes PuTTY-format key files for the key-file tests, from keys made here with the
`cryptography` module (Argon2 from the `argon2` module): an independent writer of the format.

usage: make_ppk.py OUTDIR

For every key kind (rsa, ed25519, p256, p384, p521) it writes KIND-v2-plain.ppk, KIND-v2-enc.ppk,
KIND-v3-plain.ppk, KIND-v3-enc.ppk, KIND.pub (the OpenSSH public-key line) and KIND.key (the same
private key in OpenSSH's own format, to compare with). Encrypted files use
the passphrase in PASSPHRASE (KV_PPK_PASSPHRASE in the environment replaces it). Further files hold one fault or one unusual form each (see CASES).
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PASSPHRASE = os.environb.get(b"KV_PPK_PASSPHRASE", b"correct horse")
SMALL_ARGON2 = dict(kdf="Argon2id", memory=1024, passes=2, parallelism=1)


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return u32(0)
    raw = n.to_bytes((n.bit_length() + 8) // 8, "big")  # room for a sign bit
    if raw[0] == 0 and len(raw) > 1 and raw[1] < 0x80:
        raw = raw[1:]
    return string(raw)


class Key:
    def __init__(self, kind):
        self.kind = kind
        if kind == "rsa":
            self.priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            self.alg = "ssh-rsa"
        elif kind == "ed25519":
            self.priv = ed25519.Ed25519PrivateKey.generate()
            self.alg = "ssh-ed25519"
        else:
            curve = {"p256": ec.SECP256R1(), "p384": ec.SECP384R1(), "p521": ec.SECP521R1()}[kind]
            self.priv = ec.generate_private_key(curve)
            self.alg = "ecdsa-sha2-nist" + kind
        line = self.priv.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
        self.public_line = line.decode() + " " + kind + "@test"
        self.public_blob = base64.b64decode(line.split()[1])

    def private_blob(self):
        if self.kind == "rsa":
            n = self.priv.private_numbers()
            return mpint(n.d) + mpint(n.p) + mpint(n.q) + mpint(n.iqmp)
        if self.kind == "ed25519":
            raw = self.priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                          serialization.NoEncryption())
            return string(raw)
        return mpint(self.priv.private_numbers().private_value)


def lines64(data):
    text = base64.b64encode(data).decode()
    return [text[i:i + 64] for i in range(0, len(text), 64)]


def ppk(version, alg, public_blob, private_plain, comment="test key", passphrase=None, argon2=None,
        header_alg=None, mac_tamper=False, eol="\n", encryption=None, mac_len=None):
    """The text of one PPK file. `private_plain` is the unpadded private blob."""
    encrypted = passphrase is not None
    enc_name = encryption or ("aes256-cbc" if encrypted else "none")
    kd_lines = []
    if encrypted:
        pad = (-len(private_plain)) % 16
        private_plain = private_plain + hashlib.sha1(private_plain).digest()[:pad]
        if version == 2:
            key = (hashlib.sha1(u32(0) + passphrase).digest() + hashlib.sha1(u32(1) + passphrase).digest())[:32]
            iv = bytes(16)
            mac_key = hashlib.sha1(b"putty-private-key-file-mac-key" + passphrase).digest()
        else:
            a = argon2 or SMALL_ARGON2
            salt = os.urandom(16)
            kd_lines = ["Key-Derivation: " + a["kdf"], "Argon2-Memory: %d" % a["memory"],
                        "Argon2-Passes: %d" % a["passes"], "Argon2-Parallelism: %d" % a["parallelism"],
                        "Argon2-Salt: " + salt.hex()]
            if a.get("derive", True):
                kind = {"Argon2id": Type.ID, "Argon2i": Type.I, "Argon2d": Type.D}[a["kdf"]]
                out = hash_secret_raw(passphrase, salt, time_cost=a["passes"], memory_cost=a["memory"],
                                      parallelism=a["parallelism"], hash_len=80, type=kind, version=19)
            else:
                out = bytes(80)  # never derived: the reader must refuse the parameters first
            key, iv, mac_key = out[:32], out[32:48], out[48:]
        stored = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor().update(private_plain)
    else:
        stored = private_plain
        mac_key = hashlib.sha1(b"putty-private-key-file-mac-key").digest() if version == 2 else b""
    macked = (string(alg.encode()) + string(enc_name.encode()) + string(comment.encode()) + string(public_blob) +
              string(private_plain))
    mac = hmac.new(mac_key, macked, hashlib.sha1 if version == 2 else hashlib.sha256).digest()
    if mac_len is not None:
        mac = mac[:mac_len]
    if mac_tamper:
        mac = bytes([mac[0] ^ 1]) + mac[1:]
    pub_lines = lines64(public_blob)
    priv_lines = lines64(stored)
    out = ["PuTTY-User-Key-File-%s: %s" % (version, header_alg or alg), "Encryption: " + enc_name,
           "Comment: " + comment, "Public-Lines: %d" % len(pub_lines)] + pub_lines + kd_lines + \
          ["Private-Lines: %d" % len(priv_lines)] + priv_lines + ["Private-MAC: " + mac.hex()]
    return eol.join(out) + eol


def main():
    out_dir = sys.argv[1]
    keys = {k: Key(k) for k in ("rsa", "ed25519", "p256", "p384", "p521")}

    def write(name, text, binary_prefix=b""):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(binary_prefix + text.encode())

    for kind, k in keys.items():
        write(kind + ".pub", k.public_line + "\n")
        write(kind + ".key", k.priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                                                  serialization.NoEncryption()).decode())
        for version in (2, 3):
            write("%s-v%d-plain.ppk" % (kind, version), ppk(version, k.alg, k.public_blob, k.private_blob()))
            write("%s-v%d-enc.ppk" % (kind, version),
                  ppk(version, k.alg, k.public_blob, k.private_blob(), passphrase=PASSPHRASE))

    ed, rs = keys["ed25519"], keys["rsa"]
    pb, pp = ed.public_blob, ed.private_blob()
    # Unusual but valid forms.
    write("bom-v3.ppk", ppk(3, ed.alg, pb, pp), binary_prefix=b"\xef\xbb\xbf")
    write("crlf-v2-enc.ppk", ppk(2, rs.alg, rs.public_blob, rs.private_blob(), passphrase=PASSPHRASE, eol="\r\n"))
    write("argon2i.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(SMALL_ARGON2, kdf="Argon2i")))
    write("argon2d.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(SMALL_ARGON2, kdf="Argon2d")))
    write("empty-comment.ppk", ppk(2, ed.alg, pb, pp, comment=""))
    # Argon2 parameters: beyond the processing limits, and nonsensical.
    never = dict(SMALL_ARGON2, derive=False)
    write("huge-memory.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(never, memory=1048576)))
    write("many-passes.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(never, passes=513)))
    write("many-lanes.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE,
                                argon2=dict(never, parallelism=17, memory=8 * 17)))
    write("memory-times-passes.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE,
                                         argon2=dict(never, memory=262144, passes=17)))
    write("memory-below-lanes.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE,
                                        argon2=dict(never, memory=15, parallelism=2)))
    write("zero-passes.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(never, passes=0)))
    write("unknown-kdf.ppk", ppk(3, ed.alg, pb, pp, passphrase=PASSPHRASE, argon2=dict(never, kdf="Argon2id"))
          .replace("Key-Derivation: Argon2id", "Key-Derivation: scrypt"))
    # Faults the reader must catch.
    write("wrong-mac.ppk", ppk(2, ed.alg, pb, pp, mac_tamper=True))
    write("wrong-mac-v3.ppk", ppk(3, ed.alg, pb, pp, mac_tamper=True))
    write("mismatch.ppk", ppk(2, ed.alg, Key("ed25519").public_blob, pp))
    write("mismatch-rsa.ppk", ppk(3, rs.alg, Key("rsa").public_blob, rs.private_blob()))
    write("header-alg-differs.ppk", ppk(2, ed.alg, pb, pp, header_alg="ssh-rsa"))
    write("dsa.ppk", ppk(2, "ssh-dss", string(b"ssh-dss") + mpint(5) * 4, mpint(3)))
    write("version1.ppk", ppk(2, ed.alg, pb, pp).replace("PuTTY-User-Key-File-2", "PuTTY-User-Key-File-1"))
    write("version4.ppk", ppk(3, ed.alg, pb, pp).replace("PuTTY-User-Key-File-3", "PuTTY-User-Key-File-4"))
    write("unknown-cipher.ppk", ppk(2, ed.alg, pb, pp, encryption="aes128-ctr"))
    write("short-mac-v3.ppk", ppk(3, ed.alg, pb, pp, mac_len=20))
    text = ppk(2, ed.alg, pb, pp, passphrase=PASSPHRASE)
    lines = text.split("\n")
    i = lines.index("Private-Lines: 1") + 1
    lines[i] = base64.b64encode(base64.b64decode(lines[i])[:20]).decode()  # 20 bytes: not whole blocks
    write("unaligned-private.ppk", "\n".join(lines))
    # A MAC that holds over a private blob of the wrong form: the passphrase was right, the file is not.
    write("garbage-private-enc.ppk", ppk(2, ed.alg, pb, b"\x00\x00\x00\x05abcde", passphrase=PASSPHRASE))
    write("garbage-private-plain.ppk", ppk(3, ed.alg, pb, b"\x00\x00\x00\x05abcde"))
    # RSA whose factors do not multiply to the public modulus.
    n = rs.priv.private_numbers()
    write("rsa-wrong-factor.ppk", ppk(2, rs.alg, rs.public_blob,
                                      mpint(n.d) + mpint(n.p) + mpint(n.q + 2) + mpint(n.iqmp)))
    write("truncated.ppk", ppk(2, ed.alg, pb, pp).split("Private-Lines")[0])
    write("trailing-text.ppk", ppk(2, ed.alg, pb, pp) + "Extra: 1\n")


if __name__ == "__main__":
    main()
