#!/usr/bin/env python3
"""Makes the Response fixtures of this folder: pysaml2 as a scripted identity
provider (signing and encrypting through the xmlsec1 command), the attacks
made from its valid output, and the encryptions xmlsec1 1.2 cannot write
(XML Encryption 1.1 OAEP, broken ciphertexts) with the cryptography package.
Run from this folder with pysaml2's Python: python3 make.py"""
import base64
import os
import re
import subprocess
import tempfile

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as apad
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509 import load_pem_x509_certificate
from saml2 import config, saml, samlp
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS, NAMEID_FORMAT_TRANSIENT
from saml2.sigver import RSA_1_5, RSA_OAEP_MGF1P, pre_encryption_part, pre_signature_part, security_context

IDP = "https://idp.example.org/idp"
SP = "https://orvanel.example.org/saml/sp"
ACS = "https://orvanel.example.org/api/auth/saml/acs"
NOW = "2026-12-18T08:00:00Z"
LATER = "2026-12-18T08:05:00Z"
RSA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
ASSERTION = "urn:oasis:names:tc:SAML:2.0:assertion:Assertion"
RESPONSE = "urn:oasis:names:tc:SAML:2.0:protocol:Response"
XENC = "http://www.w3.org/2001/04/xmlenc#"
XENC11 = "http://www.w3.org/2009/xmlenc11#"
DS = "http://www.w3.org/2000/09/xmldsig#"

cfg = config.IdPConfig().load({"entityid": IDP, "xmlsec_binary": "/usr/bin/xmlsec1",
                               "key_file": "../sign.key", "cert_file": "../sign.crt"})
sec = security_context(cfg)


def cert_b64(path):
    return "".join(l for l in open(path).read().splitlines() if "-----" not in l)


def assertion(aid="_a1", name="ada@example.org", fmt=NAMEID_FORMAT_EMAILADDRESS, sign=None, key_info=None, extra=0):
    a = saml.Assertion(
        id=aid, version="2.0", issue_instant=NOW, issuer=saml.Issuer(text=IDP),
        subject=saml.Subject(
            name_id=saml.NameID(format=fmt, text=name),
            subject_confirmation=[saml.SubjectConfirmation(
                method=saml.SCM_BEARER,
                subject_confirmation_data=saml.SubjectConfirmationData(
                    not_on_or_after=LATER, recipient=ACS, in_response_to="_req1"))]),
        conditions=saml.Conditions(not_before=NOW, not_on_or_after=LATER,
                                   audience_restriction=[saml.AudienceRestriction(audience=[saml.Audience(text=SP)])]),
        authn_statement=[saml.AuthnStatement(authn_instant=NOW, session_index="_s1",
                                             authn_context=saml.AuthnContext(
                                                 authn_context_class_ref=saml.AuthnContextClassRef(
                                                     text="urn:oasis:names:tc:SAML:2.0:ac:classes:Password")))],
        attribute_statement=[saml.AttributeStatement(attribute=[
            saml.Attribute(name="urn:oid:0.9.2342.19200300.100.1.3", friendly_name="mail",
                           attribute_value=[saml.AttributeValue(text="ada@example.org")]),
            saml.Attribute(name="groups", attribute_value=[saml.AttributeValue(text="admins"),
                                                           saml.AttributeValue(text="dev")]),
        ] + [saml.Attribute(name=f"urn:example:attribute:{i}", friendly_name=f"attribute{i}",
                            attribute_value=[saml.AttributeValue(text=f"value {i} of a larger assertion")])
             for i in range(extra)])],
    )
    if sign:
        a.signature = pre_signature_part(aid, key_info, 1, sign_alg=sign[0], digest_alg=sign[1])
    return a


def response(a=None, sign=None, rid="_r1"):
    r = samlp.Response(id=rid, version="2.0", issue_instant=NOW, destination=ACS, in_response_to="_req1",
                       issuer=saml.Issuer(text=IDP),
                       status=samlp.Status(status_code=samlp.StatusCode(value=samlp.STATUS_SUCCESS)))
    if a is not None:
        r.assertion = a
    if sign:
        r.signature = pre_signature_part(rid, None, 2, sign_alg=sign[0], digest_alg=sign[1])
    return r


def sign(xml, node, node_id, key="../sign.key"):
    return sec.crypto.sign_statement(str(xml), node, key, node_id)


def write(name, text):
    with open(name, "w") as f:
        f.write(text if text.startswith("<?xml") else '<?xml version="1.0"?>\n' + text)


def plain_assertion(signed_response):
    """The Assertion element as text, cut from a serialized Response."""
    m = re.search(r"<ns1:Assertion .*?</ns1:Assertion>", signed_response, re.S)
    return m.group(0)


S256 = (RSA256, SHA256)

# ---- valid: which element is signed, and with what ----
write("signed-assertion.xml", sign(response(assertion(sign=S256)), ASSERTION, "_a1"))
write("signed-response.xml", sign(response(assertion(), sign=S256), RESPONSE, "_r1"))
both = sign(response(assertion(sign=S256), sign=S256), ASSERTION, "_a1")
write("signed-both.xml", sign(both, RESPONSE, "_r1"))
write("unsigned.xml", str(response(assertion())))
for alg, digest, name in [("http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
                           "http://www.w3.org/2001/04/xmldsig-more#sha384", "rsa-sha384"),
                          ("http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
                           "http://www.w3.org/2001/04/xmlenc#sha512", "rsa-sha512"),
                          ("http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1",
                           "rsa-sha1")]:
    write(f"{name}.xml", sign(response(assertion(sign=(alg, digest))), ASSERTION, "_a1"))
write("ecdsa-sha256.xml", sign(response(assertion(sign=("http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
                                                        SHA256))), ASSERTION, "_a1", "ec.key"))
write("rollover.xml", sign(response(assertion(sign=S256)), ASSERTION, "_a1", "idp2.key"))
write("rsa1024.xml", sign(response(assertion(sign=S256)), ASSERTION, "_a1", "rsa1024.key"))
write("rsa512.xml", sign(response(assertion(sign=S256)), ASSERTION, "_a1", "rsa512.key"))
write("transient.xml", sign(response(assertion(name="_9f8e7d", fmt=NAMEID_FORMAT_TRANSIENT, sign=S256)),
                            ASSERTION, "_a1"))
# The enveloped transform alone (digested with inclusive canonicalization).
ENV = '<ns2:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature" />'
EXC = '<ns2:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#" />'
t = str(response(assertion(sign=S256)))
assert ENV + EXC in t
write("enveloped-only.xml", sign(t.replace(ENV + EXC, ENV), ASSERTION, "_a1"))
# Signed by the provider, with an attacker's certificate in KeyInfo: the
# certificate is never used, so this still verifies with the provider's.
write("keyinfo-other.xml", sign(response(assertion(sign=S256, key_info=cert_b64("attacker.crt"))),
                                ASSERTION, "_a1"))

# ---- attacks made from the valid ones ----
good = open("signed-assertion.xml").read()
signed_a = plain_assertion(good)
evil_a = plain_assertion(str(response(assertion(name="admin@example.org"))))
head, tail = good.split(signed_a)
# The signed assertion moved into Extensions, Advice or a signature's Object,
# an unsigned copy naming someone else in its place.
ext = head.replace("<ns0:Status>", "<ns0:Extensions>" + signed_a + "</ns0:Extensions><ns0:Status>", 1)
write("wrap-extensions.xml", ext + evil_a + tail)
advice = evil_a.replace("<ns1:Conditions", "<ns1:Advice>" + signed_a + "</ns1:Advice><ns1:Conditions", 1)
write("wrap-advice.xml", head + advice + tail)
sig = re.search(r"<ns2:Signature .*?</ns2:Signature>", signed_a, re.S).group(0)
obj = evil_a.replace("</ns1:Issuer>", "</ns1:Issuer>" + sig.replace(
    "</ns2:Signature>", "<ns2:Object>" + signed_a + "</ns2:Object></ns2:Signature>"), 1)
write("wrap-object.xml", head + obj + tail)
# The assertion's signature moved up to the Response, still naming the assertion.
moved = good.replace(sig, "").replace("</ns1:Issuer><ns0:Status>", "</ns1:Issuer>" + sig + "<ns0:Status>", 1)
write("signature-moved.xml", moved)
# A second, separately signed assertion beside the first.
second = plain_assertion(sign(response(assertion(aid="_a2", name="admin@example.org", sign=S256)),
                              ASSERTION, "_a2"))
write("two-assertions.xml", head + signed_a + second + tail)
# A reference to the whole document and an XPath transform: both verify with
# xmlsec1, whose check is general; ours takes only the SAML shape.
whole = str(response(assertion(), sign=S256)).replace('URI="#_r1"', 'URI=""')
write("reference-empty.xml", sign(whole, RESPONSE, "_r1"))
xp = str(response(assertion(sign=S256))).replace(
    '<ns2:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#" />',
    '<ns2:Transform Algorithm="http://www.w3.org/TR/1999/REC-xpath-19991116">'
    '<ns2:XPath>not(ancestor-or-self::ns2:Signature)</ns2:XPath></ns2:Transform>', 1)
assert "REC-xpath" in xp
write("xpath-transform.xml", sign(xp, ASSERTION, "_a1"))
# Someone else's assertion signed with the attacker's key, its certificate in KeyInfo.
write("keyinfo-attacker.xml", sign(response(assertion(name="admin@example.org", sign=S256,
                                                      key_info=cert_b64("attacker.crt"))),
                                   ASSERTION, "_a1", "attacker.key"))
# The provider signed admin@example.org.evil.example; a comment put into the
# NameID afterwards leaves the canonical bytes (and the signature) alone.
c = sign(response(assertion(name="admin@example.org.evil.example", sign=S256)), ASSERTION, "_a1")
write("comment-nameid.xml", c.replace("admin@example.org.evil.example", "admin@example.org<!---->.evil.example", 1))
write("tampered.xml", good.replace("ada@example.org</ns1:AttributeValue>", "eve@example.org</ns1:AttributeValue>", 1))


# ---- encrypted through pysaml2 and xmlsec1 ----
def encrypted(content, key_enc=RSA_OAEP_MGF1P, session="aes-128", sp_cert="sp.crt", extra=0):
    r = response(assertion(sign=S256, extra=extra))
    signed = sign(r, ASSERTION, "_a1")
    a = plain_assertion(signed)
    wrapped = signed.replace(a, "<ns1:EncryptedAssertion>" + a + "</ns1:EncryptedAssertion>")
    template = pre_encryption_part(msg_enc=content, key_enc=key_enc, encrypted_key_id="EK1", encrypted_data_id="ED1")
    return sec.crypto.encrypt_assertion(wrapped, sp_cert, str(template), session,
                                        node_xpath="/*[local-name()='Response']/*[local-name()='EncryptedAssertion']"
                                                   "/*[local-name()='Assertion']")


for alg, size in [("aes128-cbc", "aes-128"), ("aes256-cbc", "aes-256")]:
    write(f"enc-{alg}.xml", encrypted(XENC + alg, session=size))
for alg, size in [("aes128-gcm", "aes-128"), ("aes256-gcm", "aes-256")]:
    write(f"enc-{alg}.xml", encrypted(XENC11 + alg, session=size))
write("enc-rsa15.xml", encrypted(XENC + "aes128-cbc", key_enc=RSA_1_5))
# The Response signed over the encrypted assertion.
e = encrypted(XENC + "aes128-cbc").replace("</ns1:Issuer><ns0:Status>", "</ns1:Issuer>" + str(
    pre_signature_part("_r1", None, 2, sign_alg=RSA256, digest_alg=SHA256)).split("?>", 1)[-1] + "<ns0:Status>", 1)
write("enc-cbc-signed-response.xml", sign(e, RESPONSE, "_r1"))
# About 30 KiB, for the benchmark.
write("bench-30k-gcm.xml", encrypted(XENC11 + "aes256-gcm", session="aes-256", extra=68))
write("bench-30k-cbc.xml", encrypted(XENC + "aes256-cbc", session="aes-256", extra=68))
write("enc-previous-key.xml", encrypted(XENC11 + "aes256-gcm", session="aes-256", sp_cert="sp-prev.crt"))


# ---- encrypted here: what xmlsec1 1.2 does not write, and broken values ----
sp_pub = load_pem_x509_certificate(open("sp.crt", "rb").read()).public_key()
b64 = lambda b: base64.b64encode(b).decode()
HASH = {"sha1": hashes.SHA1(), "sha224": hashes.SHA224(), "sha256": hashes.SHA256()}


def cbc(key, plain, pad_byte=None, iv=b"\x01" * 16):
    n = 16 - len(plain) % 16
    padded = plain + bytes([7] * (n - 1)) + bytes([n if pad_byte is None else pad_byte])
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + e.update(padded) + e.finalize()


def gcm(key, plain, nonce=b"\x02" * 12):
    return nonce + AESGCM(key).encrypt(nonce, plain, None)


def custom(name, content_alg, data, key, key_method, digest="sha1", mgf="sha1", label=b"",
           key_value=None, data_value=None, key_in_keyinfo=True):
    wrapped = sp_pub.encrypt(key, apad.OAEP(mgf=apad.MGF1(HASH[mgf]), algorithm=HASH[digest],
                                            label=label or None))
    ek = (f'<xenc:EncryptedKey xmlns:xenc="{XENC}"><xenc:EncryptionMethod Algorithm="{key_method}">'
          + (f'<ds:DigestMethod xmlns:ds="{DS}" Algorithm="http://www.w3.org/2001/04/xmlenc#{digest}"/>'
             if digest != "sha1" else "")
          + (f'<xenc11:MGF xmlns:xenc11="{XENC11}" Algorithm="{XENC11}mgf1{mgf}"/>' if mgf != "sha1" else "")
          + (f'<xenc:OAEPparams>{b64(label)}</xenc:OAEPparams>' if label else "")
          + f'</xenc:EncryptionMethod><xenc:CipherData><xenc:CipherValue>{key_value or b64(wrapped)}'
            '</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>')
    ed = (f'<xenc:EncryptedData xmlns:xenc="{XENC}" Type="{XENC}Element">'
          f'<xenc:EncryptionMethod Algorithm="{content_alg}"/>'
          + (f'<ds:KeyInfo xmlns:ds="{DS}">{ek}</ds:KeyInfo>' if key_in_keyinfo else "")
          + f'<xenc:CipherData><xenc:CipherValue>{data_value or b64(data)}</xenc:CipherValue></xenc:CipherData>'
            '</xenc:EncryptedData>')
    enc = "<ns1:EncryptedAssertion>" + ed + ("" if key_in_keyinfo else ek) + "</ns1:EncryptedAssertion>"
    write(name, head + enc + tail)


OAEP11 = XENC11 + "rsa-oaep"
MGF1P = XENC + "rsa-oaep-mgf1p"
k16, k32 = bytes(range(16)), bytes(range(32))
plain = signed_a.encode()
custom("enc11-sha256-mgf256.xml", XENC11 + "aes256-gcm", gcm(k32, plain), k32, OAEP11, "sha256", "sha256")
custom("enc11-mgf224.xml", XENC11 + "aes256-gcm", gcm(k32, plain), k32, OAEP11, "sha256", "sha224")
custom("enc-label.xml", XENC + "aes128-cbc", cbc(k16, plain), k16, MGF1P, label=b"orvanel")
custom("enc-key-beside.xml", XENC + "aes128-cbc", cbc(k16, plain), k16, MGF1P, key_in_keyinfo=False)
custom("enc-short-key.xml", XENC + "aes256-cbc", cbc(k16, plain), k16, MGF1P)
custom("enc-cbc-31.xml", XENC + "aes128-cbc", cbc(k16, plain)[:31], k16, MGF1P)
custom("enc-cbc-40.xml", XENC + "aes128-cbc", cbc(k16, plain)[:40], k16, MGF1P)
custom("enc-pad-0.xml", XENC + "aes128-cbc", cbc(k16, plain, pad_byte=0), k16, MGF1P)
custom("enc-pad-17.xml", XENC + "aes128-cbc", cbc(k16, plain, pad_byte=17), k16, MGF1P)
custom("enc-gcm-27.xml", XENC11 + "aes128-gcm", gcm(k16, plain)[:27], k16, OAEP11)
g = bytearray(gcm(k16, plain))
g[40] ^= 1
custom("enc-gcm-changed.xml", XENC11 + "aes128-gcm", bytes(g), k16, OAEP11)
custom("enc-bad-base64.xml", XENC11 + "aes128-gcm", b"", k16, OAEP11, data_value="not*base64")
custom("enc-label-not-base64.xml", XENC + "aes128-cbc", cbc(k16, plain), k16, MGF1P, label=b"x")
custom("enc-early-close.xml", XENC11 + "aes128-gcm",
       gcm(k16, plain + b"</decrypted><decrypted>" + plain), k16, OAEP11)
custom("enc-two.xml", XENC11 + "aes128-gcm", gcm(k16, plain + plain.replace(b'ID="_a1"', b'ID="_a2"')), k16, OAEP11)
custom("enc-nested.xml", XENC11 + "aes128-gcm",
       gcm(k16, plain.replace(b"<ns1:Conditions", b"<ns1:Advice>" + evil_a.encode() + b"</ns1:Advice><ns1:Conditions",
                              1)), k16, OAEP11)
custom("enc-other-element.xml", XENC11 + "aes128-gcm", gcm(k16, b'<x:Assertion xmlns:x="urn:other"/>'), k16, OAEP11)
custom("enc-comment-around.xml", XENC11 + "aes128-gcm", gcm(k16, b"\n <!-- x --> " + plain + b"\n"), k16, OAEP11)
custom("enc-unsigned.xml", XENC + "aes128-cbc", cbc(k16, evil_a.encode()), k16, MGF1P)

# The broken label: replace its base64 after writing.
t = open("enc-label-not-base64.xml").read()
write("enc-label-not-base64.xml", re.sub(r"<xenc:OAEPparams>[^<]*<", "<xenc:OAEPparams>e*A=<", t))
