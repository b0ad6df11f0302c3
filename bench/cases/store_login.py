"""Stores the login in the credential file of the scenario's package copy."""

import common

common.store_login()
common.report({"stored": True})
