"""Seals standard input to an X25519 public key, independently of the agent.

Usage: seal.py <recipient public key, standard base64> <info label>
Prints the box as standard base64. Uses only the python3-cryptography package.
"""
import base64
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def main() -> None:
    recipient = X25519PublicKey.from_public_bytes(base64.b64decode(sys.argv[1], validate=True))
    label = sys.argv[2].encode("ascii")
    plaintext = sys.stdin.buffer.read()

    ephemeral = X25519PrivateKey.generate()
    shared = ephemeral.exchange(recipient)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(shared)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    ephemeral_public = ephemeral.public_key().public_bytes(
        encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
    sys.stdout.write(base64.b64encode(ephemeral_public + nonce + sealed).decode("ascii"))


if __name__ == "__main__":
    main()
