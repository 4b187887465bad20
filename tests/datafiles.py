"""The data folder's files as the tests write them: JSON files and history records."""

import json


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False, indent=2)


def read_json(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def digits_of(value):
    return "".join(ch for ch in str(value) if ch.isdigit())


def make_note(nsu, numero, fornecedor="Fornecedor Exemplo Ltda", emissao="03/08/2026 10:00", key=None, **fields):
    """A history record as the register stores it; the key follows from the number unless given."""
    if key is None:
        key = "5026080770536400011655001%09d1%08d0" % (int(digits_of(numero) or 0), int(digits_of(nsu) or 0) % 10**8)
    record = {
        "nsu": "%015d" % nsu if isinstance(nsu, int) else nsu,
        "chave": key,
        "cnpj": "07705364000116",
        "fornecedor": fornecedor,
        "emissao": emissao,
        "numero": str(numero),
        "serie": "1",
        "valor": "150.00",
        "situacao": "Autorizada",
        "arquivo": "",
        "autorizada": True,
    }
    record.update(fields)
    return record
