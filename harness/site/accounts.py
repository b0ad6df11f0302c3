"""The accounts the shared test tenant service knows.

These are test credentials, made up for the local service; test ids and
messages still never show the password or the tokens.
"""

DOMAIN = "corvane.example"
TENANT = "acme"
USER_EMAIL = "ada@example.org"
USER_PASSWORD = "s3cret-Pass-for-tests"
APP_TOKEN = "app-tok-7f3a9c2e"
