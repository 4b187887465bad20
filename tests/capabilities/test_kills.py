"""Kill -9 at random moments of a 2,000-note query, in a process of its own, against the
simulator: after the restarts that recover (hours of simulated time), the register lists
every note the service handed out. More runs: `bench/bench_kills.py`."""

import os
import random

import query_kills


def test_no_note_is_lost_to_kills_at_random_moments_of_a_query(sefaz, company, docs, pki, sim_clock, tmp_path):
    company.add_many(docs.res_nfe(numero=n, emit_name="FORNECEDOR %d" % (n % 23)) for n in range(1, 2001))
    seed = int(os.environ.get("KILL_SEED") or random.SystemRandom().randrange(10 ** 6))
    rng = random.Random(seed)
    experiment = query_kills.KillExperiment(sefaz, sim_clock, pki, tmp_path / "monitor")
    moments = [rng.uniform(0.5, 3.5) for _ in range(3)]
    for moment in moments:
        experiment.killed_run(moment)
    experiment.recover(query_kills.all_listed(company, experiment))
    lost = query_kills.handed_out_keys(company) - set(experiment.history())
    assert not lost, "seed %d, kills at %r: %d notes lost" % (seed, moments, len(lost))
    assert experiment.last["notas"] == 2000
