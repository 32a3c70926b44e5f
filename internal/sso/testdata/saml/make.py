#!/usr/bin/env python3
"""Makes the signed fixtures of this folder with pysaml2 (which signs through
the xmlsec1 command): the identity provider's metadata and a Response whose
assertion is signed. Run from this folder: python3 make.py"""
import datetime

from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT, BINDING_SOAP, config, metadata, saml, samlp
from saml2.sigver import security_context, pre_signature_part
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS

IDP = "https://idp.example.org/idp"
SP = "https://orvanel.example.org/api/auth/saml/acs"

conf = {
    "entityid": IDP,
    "xmlsec_binary": "/usr/bin/xmlsec1",
    "key_file": "sign.key",
    "cert_file": "sign.crt",
    "encryption_keypairs": [{"key_file": "enc.key", "cert_file": "enc.crt"}],
    "service": {
        "idp": {
            "endpoints": {
                "single_sign_on_service": [
                    ("https://idp.example.org/sso/post", BINDING_HTTP_POST),
                    ("https://idp.example.org/sso/redirect", BINDING_HTTP_REDIRECT),
                ],
                "single_logout_service": [
                    ("https://idp.example.org/slo/post", BINDING_HTTP_POST),
                    ("https://idp.example.org/slo/redirect", BINDING_HTTP_REDIRECT),
                ],
                "artifact_resolution_service": [("https://idp.example.org/ars", BINDING_SOAP)],
            },
        },
    },
}

cfg = config.IdPConfig().load(conf)
sec = security_context(cfg)

ed = metadata.entity_descriptor(cfg)
_, signed = metadata.sign_entity_descriptor(ed, "_md1", sec, sign_alg="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                            digest_alg="http://www.w3.org/2001/04/xmlenc#sha256")
with open("idp-metadata.xml", "w") as f:
    f.write(signed)

# A Response with a signed assertion; one attribute value holds a line feed
# and another an ampersand; the FriendlyName holds a literal line feed, which
# XML 1.0 reads as a space (ElementTree would write it as a reference).
now = datetime.datetime(2026, 12, 18, 8, 0, 0).strftime("%Y-%m-%dT%H:%M:%SZ")
later = datetime.datetime(2026, 12, 18, 8, 5, 0).strftime("%Y-%m-%dT%H:%M:%SZ")
assertion = saml.Assertion(
    id="_a1", version="2.0", issue_instant=now,
    issuer=saml.Issuer(text=IDP),
    subject=saml.Subject(
        name_id=saml.NameID(format=NAMEID_FORMAT_EMAILADDRESS, text="ada@example.org"),
        subject_confirmation=[saml.SubjectConfirmation(
            method=saml.SCM_BEARER,
            subject_confirmation_data=saml.SubjectConfirmationData(not_on_or_after=later, recipient=SP))]),
    conditions=saml.Conditions(not_before=now, not_on_or_after=later,
                               audience_restriction=[saml.AudienceRestriction(audience=[saml.Audience(text=SP)])]),
    attribute_statement=[saml.AttributeStatement(attribute=[
        saml.Attribute(name="mail", name_format=saml.NAME_FORMAT_BASIC,
                       attribute_value=[saml.AttributeValue(text="ada@example.org")]),
        saml.Attribute(name="groups", friendly_name="line\nfeed & more",
                       attribute_value=[saml.AttributeValue(text="admins & <ops>"), saml.AttributeValue(text="dev\r\nteam")]),
    ])],
)
assertion.signature = pre_signature_part("_a1", sec.my_cert, 1, sign_alg="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                         digest_alg="http://www.w3.org/2001/04/xmlenc#sha256")
response = samlp.Response(id="_r1", version="2.0", issue_instant=now, destination=SP,
                          issuer=saml.Issuer(text=IDP),
                          status=samlp.Status(status_code=samlp.StatusCode(value=samlp.STATUS_SUCCESS)),
                          assertion=assertion)
unsigned = str(response).replace('FriendlyName="line&#10;feed', 'FriendlyName="line\nfeed')
assert 'FriendlyName="line\nfeed' in unsigned
signed_response = sec.sign_statement(unsigned, "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", node_id="_a1")
# xmlsec1 writes the value back normalised; the line feed is put back, which
# leaves the signature good (make.sh checks it with xmlsec1 --verify).
assert signed_response.count('FriendlyName="line feed') == 1
signed_response = signed_response.replace('FriendlyName="line feed', 'FriendlyName="line\nfeed')
with open("response-signed.xml", "w") as f:
    f.write(signed_response)
