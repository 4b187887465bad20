"""An office's companies as the tests name them, and what the tests of several companies share."""

# A head office, its branch (the same CNPJ root) and another company (another root).
HEAD_OFFICE = "11222333000181"
BRANCH = "11222333000262"
OTHER = "11444777000161"
# The service's hour and the minute the Monitor adds to it.
HOUR = 61 * 60


def passes(env, sim_clock, seconds):
    """Time passes for the Monitor (the fake env) and the service alike."""
    env.advance(seconds)
    sim_clock.advance(seconds)


def queried(sefaz):
    """The CNPJs of the queries by NSU the service received, in order."""
    return [request.message.findtext("{*}CNPJ") for request in sefaz.received
            if request.message is not None and request.message.find("{*}distNSU") is not None]
