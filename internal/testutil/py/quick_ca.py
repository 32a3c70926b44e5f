"""A throwaway certificate authority for the tests' TLS peers, as trustme's
CA with P-256 keys: trustme 0.9 (Debian's) makes two RSA-2048 keys a CA,
about a processor second each time a peer starts, and the peers start once
a test. The part of trustme's interface the peers use:

    ca = quick_ca.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    cert.configure_cert(ssl_context)
    ca.cert_pem.bytes(); cert.private_key_pem.write_to_path(p); cert.cert_chain_pems[0]
"""
import datetime
import ipaddress
import os
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_NOT_BEFORE = datetime.datetime(2000, 1, 1)
_NOT_AFTER = datetime.datetime(3000, 1, 1)


class Blob:
    def __init__(self, data):
        self._data = data

    def bytes(self):
        return self._data

    def write_to_path(self, path):
        with open(path, "wb") as f:
            f.write(self._data)


def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "orvanel tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _identity(text):
    try:
        return x509.IPAddress(ipaddress.ip_address(text))
    except ValueError:
        return x509.DNSName(text)


class LeafCert:
    def __init__(self, key, chain):
        self.private_key_pem = Blob(_key_pem(key))
        self.cert_chain_pems = [Blob(c.public_bytes(serialization.Encoding.PEM)) for c in chain]

    def configure_cert(self, ctx):
        # The ssl module loads certificates from files only.
        fd, path = tempfile.mkstemp(suffix=".pem")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(self.private_key_pem.bytes())
                for c in self.cert_chain_pems:
                    f.write(c.bytes())
            ctx.load_cert_chain(path)
        finally:
            os.unlink(path)


class CA:
    def __init__(self):
        self._key = _key()
        serial = x509.random_serial_number()
        self._name = _name(f"Testing CA #{serial % 1000000}")
        pub = self._key.public_key()
        self._cert = (
            x509.CertificateBuilder()
            .subject_name(self._name)
            .issuer_name(self._name)
            .public_key(pub)
            .serial_number(serial)
            .not_valid_before(_NOT_BEFORE)
            .not_valid_after(_NOT_AFTER)
            .add_extension(x509.BasicConstraints(ca=True, path_length=9), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(pub), critical=False)
            .sign(self._key, hashes.SHA256())
        )
        self.cert_pem = Blob(self._cert.public_bytes(serialization.Encoding.PEM))

    def issue_cert(self, *identities):
        key = _key()
        ski = self._cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(identities[0] if identities else "leaf"))
            .issuer_name(self._name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(_NOT_BEFORE)
            .not_valid_after(_NOT_AFTER)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski), critical=False)
            .add_extension(x509.SubjectAlternativeName([_identity(i) for i in identities]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=True)
            .sign(self._key, hashes.SHA256())
        )
        return LeafCert(key, [cert])
