"""A credential store in a JSON file, for Monitor processes that tests start.

Named by `PYTHON_KEYRING_BACKEND=filekeyring.FileKeyring` with this folder on `PYTHONPATH`; the
file is `TAVRO_TEST_KEYRING`, a map of "service/user" to the password.
"""

import json
import os

from keyring.backend import KeyringBackend


class FileKeyring(KeyringBackend):
    priority = 1

    @staticmethod
    def _path():
        return os.environ["TAVRO_TEST_KEYRING"]

    def _load(self):
        try:
            with open(self._path(), encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            return {}

    def get_password(self, service, username):
        return self._load().get("%s/%s" % (service, username))

    def set_password(self, service, username, password):
        entries = self._load()
        entries["%s/%s" % (service, username)] = password
        with open(self._path(), "w", encoding="utf-8") as handle:
            json.dump(entries, handle)

    def delete_password(self, service, username):
        entries = self._load()
        entries.pop("%s/%s" % (service, username), None)
        with open(self._path(), "w", encoding="utf-8") as handle:
            json.dump(entries, handle)
