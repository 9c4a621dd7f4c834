"""Certificates for automatic mutual TLS, made in memory with the cryptography package."""
import base64
import datetime
import re

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_PEM_BLOCK = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----\r?\n(.*?)-----END \1-----", re.S)


def generate_certificate():
    """A fresh self-signed ECDSA P-521 certificate and key: (certificate PEM, key PEM)."""
    key = ec.generate_private_key(ec.SECP521R1())
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "qova"),
                      x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    public = key.public_key()
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(public)
            .serial_number(int.from_bytes(__import__("os").urandom(16), "big"))
            .not_valid_before(now - datetime.timedelta(seconds=30))
            .not_valid_after(datetime.datetime.now(datetime.timezone.utc)
                             + datetime.timedelta(hours=262980))
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=True, data_encipherment=False,
                                         key_agreement=True, key_cert_sign=True,
                                         crl_sign=False, encipher_only=False,
                                         decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH,
                                                  ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                           critical=False)
            .sign(key, hashes.SHA512()))
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(serialization.Encoding.PEM,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
    return cert_pem, key_pem


def trusted_certificates(text):
    """The PEM text of every CERTIFICATE block without headers in `text` that parses."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    out = []
    for m in _PEM_BLOCK.finditer(text):
        if m.group(1) != b"CERTIFICATE" or b":" in m.group(2):
            continue
        try:
            der = base64.b64decode(b"".join(m.group(2).split()), validate=True)
            cert = x509.load_der_x509_certificate(der)
        except Exception:
            continue
        out.append(cert.public_bytes(serialization.Encoding.PEM))
    return out


def handshake_field(cert_pem):
    """Field 6 of the handshake line: the DER bytes in base64 without padding."""
    der = x509.load_pem_x509_certificate(cert_pem).public_bytes(serialization.Encoding.DER)
    return base64.b64encode(der).decode("ascii").rstrip("=")


def field_to_pem(field):
    """The plug-in's certificate from field 6, as PEM; ValueError if it is not one."""
    try:
        der = base64.b64decode(field + "=" * (-len(field) % 4), validate=True)
        if not der:
            raise ValueError
        cert = x509.load_der_x509_certificate(der)
    except Exception:
        raise ValueError("plugin certificate is not valid base64") from None
    return cert.public_bytes(serialization.Encoding.PEM)
