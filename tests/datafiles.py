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


SUPPLIERS = ["Metalúrgica Delta", "Comércio São João", "AÇOS BRASÍLIA LTDA", "metalurgica sem acento",
             "Straße Werkzeuge GmbH", "Distribuidora Alfa"]


def history_of(count, first_nsu=1):
    """`count` notes of the SUPPLIERS in turn, one NSU apart, as the history file holds them."""
    records = [make_note(nsu, str(1000 + nsu), SUPPLIERS[nsu % len(SUPPLIERS)], "%02d/08/2026 10:00" % (1 + nsu % 28),
                         valor="%d.50" % (nsu * 1000))
               for nsu in range(first_nsu, first_nsu + count)]
    return {record["chave"]: record for record in records}


LETTER_KEY = "35260712ABC34501DE35550010000000071000554463"  # a supplier with an alphanumeric CNPJ


def put_small_register(harness):
    """Writes `small_register` into a harness's data folder (anything with `write(name, value)`)."""
    history, marks = small_register()
    harness.write("historico_notas.json", history)
    harness.write("notas_lancadas.json", marks)


def small_register():
    """(history, launch marks) of six listed notes and the records a register must not list:
    a key of 43 digits, no number, a number without a digit, a member that is no record."""
    records = [
        make_note(10, "120", "Distribuidora ALFA Ltda", "05/03/2026 08:00"),
        make_note(12, "312", "Beta Comércio", "17/03/2026 09:30"),
        make_note(11, "45", "Gama Peças", "02/04/2026 14:10"),
        make_note(11, "46", "alfa transportes", "03/04/2026 14:10"),  # same NSU as 45, stored after it
        make_note(9, "7", "Delta", "12/12/2025 10:00", key=LETTER_KEY, cnpj="12ABC34501DE35"),
        make_note("", "8", "Sem NSU", "01/01/2026 00:00"),
        make_note(13, "99", "Chave curta", key="3526071234567800019955001000000099100000099"),
        make_note(14, "", "Sem número"),
        make_note(15, "sem", "Número sem dígito"),
    ]
    history = {record["chave"]: record for record in records}
    history["lixo"] = ["not", "a", "record"]
    return history, {records[1]["chave"]: True, LETTER_KEY: True, records[0]["chave"]: False}


# Forms the setup refuses, with the text the user reads: (cnpj, certificate, password, text).
# The certificate is one of the names `form_certificate` knows.
INVALID_FORMS = [
    ("1122233300018", "pfx", "x", "Informe um CNPJ com 14 dígitos."),
    ("112223330001812", "pfx", "x", "Informe um CNPJ com 14 dígitos."),
    ("11.222.333/0001-81", "missing", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
    ("11.222.333/0001-81", "folder", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
    ("11.222.333/0001-81", "pfx", "", "Informe a senha do certificado."),
]


def form_certificate(folder, name):
    """The certificate field as typed: "pfx" a file there (with blanks around its path), "missing"
    a path to no file, "folder" a folder."""
    pfx = folder / "empresa.pfx"
    pfx.write_bytes(b"pkcs12")
    return {"pfx": " %s " % pfx, "missing": str(folder / "nada.pfx"), "folder": str(folder)}[name]


CTE_CARRIER_CNPJ = "04884082000135"


def cte_key(numero, modelo="57", serie=1, codigo=0):
    """A CT-e's access key (no check digit worked out: the register does not check it)."""
    return "5026%s%s%s%03d%09d1%08d0" % ("08", CTE_CARRIER_CNPJ, modelo, serie, int(numero), codigo)


def make_cte(nsu, numero, transportador="Transportes Rápidos Ltda", emissao="04/08/2026 11:00", key=None,
             modelo="57", **fields):
    """A CT-e's history record, in the form the distribution's decoding stores."""
    key = key or cte_key(numero, modelo)
    record = make_note(nsu, numero, transportador, emissao, key=key, cnpj=CTE_CARRIER_CNPJ, valor="320.50",
                       modelo=modelo, papel="destinatário, tomador", chaves_nfe="", tpCTe="0", substitui="",
                       protocolo="150260000000001", schema="procCTe_v4.00.xsd")
    record.update(fields)
    return record
