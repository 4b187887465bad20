"""Saving the stores fast for years of notes: the text stays exactly json_text, nothing is written
when nothing changed, a damaged store is set aside once, old exchange logs are pruned."""

import datetime
import os
import random

import pytest

KEY = "50260807705364000116550010000001231000001230"


def record(numero="123", **fields):
    value = {"nsu": "000000000000001", "chave": KEY, "numero": numero, "fornecedor": "Metalúrgica São João",
             "valor": "5400.00", "autorizada": True, "arquivo": ""}
    value.update(fields)
    return value


MAPS = [
    pytest.param({}, id="empty"),
    pytest.param({KEY: True, "x" * 44: False}, id="launch-marks"),
    pytest.param({KEY: record(), "b": record("7", fornecedor='Aspas " e \\ barra\ttab\x01\n')}, id="escapes"),
    pytest.param({"a": {}, "b": [], "c": [1, "dois", {"três": None}], "d": {"n": {"m": [True]}}}, id="nested"),
    pytest.param({"a": 1, "b": 1.0, "c": -0.0, "d": 1e300, "e": None, "f": "", "g": True}, id="scalars"),
    pytest.param({"a": {"x": 1, "y": 2.5, "z": None}, "b": "texto", "c": 3}, id="mixed"),
    pytest.param({"\u00e9\u4e2d\U0001f600": {"\u2028": "\u2029"}}, id="beyond-ascii"),
    pytest.param({1: "int key", "a": {2: True}}, id="keys-that-are-not-text"),
]


@pytest.mark.parametrize("value", MAPS)
def test_a_save_writes_exactly_json_text(main, value, folder):
    folder.save_historico(value)
    with open(folder.historico_file, "rb") as handle:
        assert handle.read() == main.json_text(value).encode("utf-8")
    assert main.json_text(value) == main.json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n")


def random_map(seed, size):
    """Records of every kind of value and text a store may hold, with the characters JSON must escape."""
    rng = random.Random(seed)
    alphabet = 'aZ09 "\\/\b\f\n\r\t\x00\x1f\x7fçÃé€中\u2028😀}{,:[]'

    def text_():
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))

    def scalar():
        return rng.choice([text_(), rng.randrange(-10**6, 10**6), rng.uniform(-1e9, 1e9), True, False, None, ""])

    def value(depth=0):
        kind = rng.randrange(6 if depth < 2 else 3)
        if kind < 3:
            return scalar()
        if kind == 3:
            return [value(depth + 1) for _ in range(rng.randrange(3))]
        return {text_(): value(depth + 1) for _ in range(rng.randrange(4))}

    result = {}
    for _ in range(size):
        kind = rng.randrange(5)
        if kind < 3:  # a note summary: flat, text fields and a flag
            result[text_() + str(len(result))] = {text_(): scalar() for _ in range(rng.randrange(1, 14))}
        else:
            result[text_() + str(len(result))] = value()
    return result


@pytest.mark.parametrize("seed", range(5))
def test_random_maps_are_saved_exactly_as_json_text(main, seed, folder):
    value = random_map(seed, 300)
    folder.save_historico(value)
    folder.save_lancamentos(value)
    expected = main.json_text(value).encode("utf-8")
    assert expected == main.json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n").encode("utf-8")
    for path in (folder.historico_file, folder.lancamentos_file):
        with open(path, "rb") as handle:
            assert handle.read() == expected


def saved_bytes(main, folder):
    with open(folder.historico_file, "rb") as handle:
        return handle.read()


def test_every_kind_of_change_reaches_the_file(main, folder):
    """Kept member texts never hide a change, whether the record is replaced or changed in place."""
    historico = {KEY: record(), "b": record("2"), "c": record("3", itens=["a"])}
    store = folder.historico_store
    for _ in store.prepare_steps(historico, step=1):
        pass
    folder.save_historico(historico)
    changes = [
        lambda h: h.__setitem__("d", record("4")),                       # a new member, last
        lambda h: h.__setitem__(KEY, record(valor="1.00")),                # a member replaced
        lambda h: h["b"].__setitem__("fornecedor", "Outro"),               # changed in place
        lambda h: h["b"].__setitem__("autorizada", 1),                     # True -> 1: equal, not alike
        lambda h: h["b"].update(cancelada=True),                           # a new field
        lambda h: h["c"]["itens"].append("b"),                             # inside a list, in place
        lambda h: h["d"].pop("nsu"),                                       # a field removed
        lambda h: h["d"].__setitem__("nsu", "000000000000001"),            # and back, now last
    ]
    for change in changes:
        change(historico)
        assert folder.save_historico(historico) is True
        assert saved_bytes(main, folder) == main.json_text(historico).encode("utf-8")


def test_nothing_changed_writes_nothing(main, folder):
    historico = {KEY: record(), "b": record("2")}
    assert folder.save_historico(historico) is True
    stamp = os.stat(folder.historico_file).st_mtime_ns
    assert folder.save_historico({key: dict(value) for key, value in historico.items()}) is False
    assert os.stat(folder.historico_file).st_mtime_ns == stamp

    # A file changed or removed behind the Monitor's back is written again.
    with open(folder.historico_file, "ab") as handle:
        handle.write(b" ")
    assert folder.save_historico(historico) is True
    os.remove(folder.historico_file)
    assert folder.save_historico(historico) is True
    assert saved_bytes(main, folder) == main.json_text(historico).encode("utf-8")


def test_a_new_start_does_not_rewrite_what_the_file_holds(load_monitor):
    historico = {KEY: record(), "b": record("2")}
    first = load_monitor()
    first.CompanyFolder(first.DATA_DIR).save_historico(historico)
    again = load_monitor()  # the next start of the Monitor: nothing known but the file
    folder = again.CompanyFolder(again.DATA_DIR)
    stamp = os.stat(folder.historico_file).st_mtime_ns
    assert folder.save_historico(folder.load_historico()) is False
    assert os.stat(folder.historico_file).st_mtime_ns == stamp
    # A file in another text form (an editor, an older version) is rewritten in the one form.
    with open(folder.historico_file, "w", encoding="utf-8") as handle:
        again.json.dump(historico, handle)
    assert folder.save_historico(folder.load_historico()) is True
    assert saved_bytes(again, folder) == again.json_text(historico).encode("utf-8")


def aside_copies(main, path):
    prefix = os.path.basename(path) + ".danificado_"
    return sorted(name for name in os.listdir(main.DATA_DIR) if name.startswith(prefix))


@pytest.mark.parametrize("loader,constant", [
    ("load_historico", "historico_file"),
    ("load_lancamentos", "lancamentos_file"),
    ("load_config", "config_file"),
])
def test_a_damaged_store_is_set_aside_once(main, folder, loader, constant):
    path = getattr(folder, constant)
    with open(path, "wb") as handle:
        handle.write(b'{"cortado": ')
    for _ in range(3):  # every start until the next save finds the same damaged file
        assert getattr(folder, loader)() == {}
    assert len(aside_copies(main, path)) == 1
    # Other damage is kept too; the first copy stays as it was.
    with open(path, "wb") as handle:
        handle.write(b"[1, 2]")
    getattr(folder, loader)()
    getattr(folder, loader)()
    copies = aside_copies(main, path)
    assert len(copies) == 2
    contents = set()
    for name in copies:
        with open(os.path.join(main.DATA_DIR, name), "rb") as handle:
            contents.add(handle.read())
    assert contents == {b'{"cortado": ', b"[1, 2]"}


NOW = datetime.datetime(2026, 12, 15, 9, 30, 0)


def log_name(prefix, moment):
    return prefix + moment.strftime("%Y%m%d_%H%M%S_%f") + ".xml"


def test_exchange_logs_older_than_90_days_are_pruned(main, folder):
    logs, xml = folder.log_dir, folder.xml_dir
    old = NOW - datetime.timedelta(days=90, seconds=1)
    recent = NOW - datetime.timedelta(days=89, hours=23)
    expected_gone, expected_kept = [], []
    for prefix in ("envio_", "resposta_", "envio_chave_", "resposta_chave_", "envio_ciencia_",
                   "resposta_ciencia_", "envio_manifestacao_evento_"):
        expected_gone.append(log_name(prefix, old))
        expected_kept.append(log_name(prefix, recent))
    # Other files in the folder stay whatever their age: another log, odd or unparsable names.
    expected_kept += ["erros.log", "erros.log.1", "envio_20200101_000000_000000.xml.bak",
                      "copia_envio_20200101_000000_000000.xml", "envio_20201399_000000_000000.xml",
                      "ENVIO_20200101_000000_000000.xml"]
    for name in expected_gone + expected_kept:
        with open(os.path.join(logs, name), "w") as handle:
            handle.write("<x/>")
    os.mkdir(os.path.join(logs, "envio_20200101_000000_000000.xml"))  # a folder is not a log file
    document = os.path.join(xml, "000000000000001_resNFe_v1.01.xsd.xml")
    with open(document, "w") as handle:
        handle.write("<resNFe/>")
    ancient = (NOW - datetime.timedelta(days=4000)).timestamp()
    os.utime(document, (ancient, ancient))
    os.utime(os.path.join(logs, "erros.log"), (ancient, ancient))

    assert main.prune_exchange_logs(folder.log_dir, now=NOW) == len(expected_gone)
    assert sorted(os.listdir(logs)) == sorted(expected_kept + ["envio_20200101_000000_000000.xml"])
    assert os.path.exists(document)
    assert main.prune_exchange_logs(folder.log_dir, now=NOW) == 0


def test_pruning_keeps_the_logs_the_transport_writes_now(main, monkeypatch, folder):
    monkeypatch.setattr(main, "_log_clock", lambda: NOW)
    response = main.write_request_log(folder.log_dir, b"<pedido/>", "envio_", "resposta_")
    with open(response, "wb") as handle:
        handle.write(b"<resposta/>")
    assert main.prune_exchange_logs(folder.log_dir) == 0
    assert main.prune_exchange_logs(folder.log_dir, now=NOW + datetime.timedelta(days=91)) == 2
    assert os.listdir(folder.log_dir) == []
