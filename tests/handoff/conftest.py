"""A company whose documents were received the way a query receives them.

``receiver.receive(doc, ...)`` stores each document under the next NSU in the
data folder's ``xml``, then does with its summary and its facts what the
window does after a query: the record that passes the display filter enters
the history (over any earlier one), and the facts (full XML, cancellations,
manifestations) are applied through the register's own ``NoteObligations``.
"""

import pytest
from handoff_helpers import ReceivingCompany


@pytest.fixture
def receiver(main):
    from sefaz_sim import documents

    return ReceivingCompany(main, documents.COMPANY_CNPJ)



# The capabilities' harness (a fake Env, a recording Feedback, one company wired as the window wires it).
from capabilities.conftest import company_desk, env, feedback, headless  # noqa: E402, F401
