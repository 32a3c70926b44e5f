#!/usr/bin/env python3
"""A scripted SAML identity provider for the sign-in tests: pysaml2 signs
(and encrypts) one Response through xmlsec1 and this prints it in base64,
as a provider would post it. Times are from the clock now.

  idp.py --acs URL --audience ENTITY [--in-response-to ID] [--ttl 300 | --no-expiry]
         [--id _a1] [--name ada@example.org] [--encrypt SP_CERT]"""
import argparse
import base64
import datetime
import os
import re

from saml2 import config, saml, samlp
from saml2.saml import NAMEID_FORMAT_PERSISTENT
from saml2.sigver import RSA_OAEP_MGF1P, pre_encryption_part, pre_signature_part, security_context

HERE = os.path.dirname(os.path.abspath(__file__))
IDP = "https://idp.example.org/idp"
RSA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
ASSERTION = "urn:oasis:names:tc:SAML:2.0:assertion:Assertion"
RESPONSE = "urn:oasis:names:tc:SAML:2.0:protocol:Response"
AES256GCM = "http://www.w3.org/2009/xmlenc11#aes256-gcm"

ap = argparse.ArgumentParser()
ap.add_argument("--acs", required=True)
ap.add_argument("--audience", required=True)
ap.add_argument("--in-response-to", default=None)
ap.add_argument("--ttl", type=int, default=300)
ap.add_argument("--no-expiry", action="store_true")
ap.add_argument("--id", default="_a1")
ap.add_argument("--name", default="ada")
ap.add_argument("--encrypt", default=None)
args = ap.parse_args()

cfg = config.IdPConfig().load({"entityid": IDP, "xmlsec_binary": "/usr/bin/xmlsec1",
                               "key_file": os.path.join(HERE, "sign.key"), "cert_file": os.path.join(HERE, "sign.crt")})
sec = security_context(cfg)
fmt = "%Y-%m-%dT%H:%M:%SZ"
now = datetime.datetime.now(datetime.timezone.utc)
issued = (now - datetime.timedelta(seconds=5)).strftime(fmt)
later = None if args.no_expiry else (now + datetime.timedelta(seconds=args.ttl)).strftime(fmt)

a = saml.Assertion(
    id=args.id, version="2.0", issue_instant=issued, issuer=saml.Issuer(text=IDP),
    subject=saml.Subject(
        name_id=saml.NameID(format=NAMEID_FORMAT_PERSISTENT, text=args.name),
        subject_confirmation=[saml.SubjectConfirmation(
            method=saml.SCM_BEARER,
            subject_confirmation_data=saml.SubjectConfirmationData(
                not_on_or_after=later, recipient=args.acs, in_response_to=args.in_response_to))]),
    conditions=saml.Conditions(not_before=issued, not_on_or_after=later,
                               audience_restriction=[saml.AudienceRestriction(audience=[saml.Audience(text=args.audience)])]),
    authn_statement=[saml.AuthnStatement(authn_instant=issued, session_index="_s1")],
    attribute_statement=[saml.AttributeStatement(attribute=[
        saml.Attribute(name="mail", attribute_value=[saml.AttributeValue(text=args.name + "@example.org")]),
        saml.Attribute(name="groups", attribute_value=[saml.AttributeValue(text="admins")]),
    ])],
)
a.signature = pre_signature_part(args.id, None, 1, sign_alg=RSA256, digest_alg=SHA256)
r = samlp.Response(id="_r" + args.id, version="2.0", issue_instant=issued, destination=args.acs,
                   in_response_to=args.in_response_to, issuer=saml.Issuer(text=IDP),
                   status=samlp.Status(status_code=samlp.StatusCode(value=samlp.STATUS_SUCCESS)), assertion=a)
signed = sec.crypto.sign_statement(str(r), ASSERTION, os.path.join(HERE, "sign.key"), args.id)
if args.encrypt:
    plain = re.search(r"<ns1:Assertion .*?</ns1:Assertion>", signed, re.S).group(0)
    wrapped = signed.replace(plain, "<ns1:EncryptedAssertion>" + plain + "</ns1:EncryptedAssertion>")
    template = pre_encryption_part(msg_enc=AES256GCM, key_enc=RSA_OAEP_MGF1P, encrypted_key_id="EK1",
                                   encrypted_data_id="ED1")
    signed = sec.crypto.encrypt_assertion(wrapped, args.encrypt, str(template), "aes-256",
                                          node_xpath="/*[local-name()='Response']/*[local-name()='EncryptedAssertion']"
                                                     "/*[local-name()='Assertion']")
print(base64.b64encode(signed.encode()).decode())
