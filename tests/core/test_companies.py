"""Companies as folders: what the registry finds in the data folder, adding, removing and
bringing back a company, the sidecar, and the CNPJ as the setup shows it while typed."""

import json
import os

import pytest
from datafiles import make_note, read_json, write_json

FIRST = "11222333000181"
BRANCH = "11222333000262"
OTHER = "11444777000161"


def company_folder(main, name, config=None):
    folder = os.path.join(main.DATA_DIR, "empresas", name)
    os.makedirs(folder, exist_ok=True)
    if config is not None:
        write_json(os.path.join(folder, "config.json"), config)
    return folder


def config_of(cnpj, autostart=True, ult_nsu="000000000000007"):
    return {"cnpj": cnpj, "cert": "/certificados/a1.pfx", "ult_nsu": ult_nsu, "uf": "SP", "autostart": autostart}


def states(main):
    return {(os.path.basename(entry.folder.path) if not entry.primeira else "<dados>"): (entry.estado, entry.cnpj)
            for entry in main.Companies(main.DATA_DIR).discover()}


def test_what_the_registry_finds_in_the_data_folder(main):
    registry = main.Companies(main.DATA_DIR)
    assert [(entry.estado, entry.primeira) for entry in registry.listed(registry.discover())] == [("nova", True)]

    write_json(os.path.join(main.DATA_DIR, "config.json"), config_of(FIRST))
    company_folder(main, BRANCH, config_of(BRANCH))
    company_folder(main, OTHER, config_of(OTHER, autostart=False))           # removed
    company_folder(main, "11444777000242")                                    # no config at all
    damaged = company_folder(main, "22333444000150")
    with open(os.path.join(damaged, "config.json"), "w") as handle:
        handle.write('{"cnpj": "2233344400')
    company_folder(main, "33444555000112", config_of("33444555000199"))      # config of another CNPJ
    company_folder(main, FIRST, config_of(FIRST))                            # the first company's CNPJ again
    company_folder(main, "copia de seguranca")                                # not a company's name
    company_folder(main, "44555666000130", config_of("44555666000130", autostart=None))  # never active

    assert states(main) == {
        "<dados>": ("ativa", FIRST),
        BRANCH: ("ativa", BRANCH),
        OTHER: ("removida", OTHER),
        "11444777000242": ("danificada", "11444777000242"),
        "22333444000150": ("danificada", "22333444000150"),
        "33444555000112": ("danificada", "33444555000112"),
        FIRST: ("danificada", FIRST),
        "copia de seguranca": ("danificada", ""),
        "44555666000130": ("removida", "44555666000130"),
    }
    problems = {os.path.basename(entry.folder.path): entry.problema for entry in registry.discover()
                if entry.estado == "danificada"}
    assert problems["11444777000242"] == "a pasta não tem o arquivo config.json"
    assert problems["22333444000150"] == "o arquivo config.json está danificado"
    assert problems["33444555000112"] == "o CNPJ do config.json (33.444.555/0001-99) não é o do nome da pasta"
    # A damaged configuration is kept aside before anything could write over it.
    assert any(name.startswith("config.json.danificado_") for name in os.listdir(damaged))
    listed = registry.listed(registry.discover())
    assert {entry.estado for entry in listed} == {"ativa", "danificada"}


def test_a_first_company_removed_stays_where_an_older_monitor_opens_it(main):
    write_json(os.path.join(main.DATA_DIR, "config.json"), config_of(FIRST, autostart=False))
    company_folder(main, BRANCH, config_of(BRANCH))
    registry = main.Companies(main.DATA_DIR)
    assert [entry.cnpj for entry in registry.listed(registry.discover())] == [BRANCH]
    # With no company active the first one is listed, whatever its state: the place of a setup.
    main.Companies.remove(main.CompanyFolder(os.path.join(main.DATA_DIR, "empresas", BRANCH)))
    assert [(entry.cnpj, entry.estado) for entry in registry.listed(registry.discover())] == [(FIRST, "removida")]


def setup(main, cnpj, cert="/certificados/a1.pfx", uf="SP"):
    return main.CompanySetup(cnpj, cert, "senha", uf)


def test_adding_removing_and_bringing_back_keeps_every_file_and_the_nsu(main):
    registry = main.Companies(main.DATA_DIR)
    first = registry.add(setup(main, FIRST), "Matriz Ltda")
    assert first.path == main.DATA_DIR  # the first company is the data folder itself
    branch = registry.add(setup(main, BRANCH, uf="MS"), "")
    assert branch.path == os.path.join(main.DATA_DIR, "empresas", BRANCH)
    assert sorted(os.listdir(branch.path)) == ["config.json", "danfe_pdf", "empresa.json", "logs", "xml"]
    assert list(read_json(branch.config_file)) == ["cnpj", "cert", "ult_nsu", "uf", "autostart"]
    # A company set up now collects its CT-e too.
    assert read_json(first.sidecar_file) == {"nome": "Matriz Ltda", "cte": {"monitorar": True}}
    assert read_json(branch.sidecar_file) == {"cte": {"monitorar": True}}

    with pytest.raises(main.SetupError) as refused:
        registry.add(setup(main, "11.222.333/0002-62"), "")
    assert (str(refused.value), refused.value.field) == ("A empresa de CNPJ 11.222.333/0002-62 já está no monitor.",
                                                         "cnpj")

    branch.save_config(dict(read_json(branch.config_file), ult_nsu="000000000000321"))
    write_json(branch.historico_file, {"k": make_note(321, 9)})
    before = sorted(os.listdir(branch.path))
    registry.remove(branch)
    assert read_json(branch.config_file)["autostart"] is False
    assert sorted(os.listdir(branch.path)) == before and read_json(branch.historico_file)
    assert [entry.estado for entry in registry.discover() if entry.cnpj == BRANCH] == ["removida"]

    back = registry.add(setup(main, BRANCH, cert="/certificados/novo.pfx"), "")
    assert back.path == branch.path
    assert read_json(back.config_file) == {"cnpj": BRANCH, "cert": "/certificados/novo.pfx",
                                           "ult_nsu": "000000000000321", "uf": "SP", "autostart": True}


def test_a_folder_brought_back_without_its_configuration_goes_on_from_its_documents(main):
    folder = company_folder(main, BRANCH)
    os.makedirs(os.path.join(folder, "xml"))
    open(os.path.join(folder, "xml", "000000000000058_resNFe_v1.01.xsd.xml"), "wb").close()
    write_json(os.path.join(folder, "historico_notas.json"), {"k": make_note(41, 1)})
    write_json(os.path.join(main.DATA_DIR, "config.json"), config_of(FIRST))
    registry = main.Companies(main.DATA_DIR)
    added = registry.add(setup(main, BRANCH), "")
    # Asking from below what the service already handed out would block the CNPJ for an hour.
    assert read_json(added.config_file)["ult_nsu"] == "000000000000058"


def test_the_sidecar_keeps_other_keys_and_a_damaged_one_means_the_defaults(main):
    folder = main.CompanyFolder(main.DATA_DIR)
    assert folder.load_sidecar() == {}
    write_json(folder.sidecar_file, {"nome": "Matriz", "pasta_integracao": "D:\\ERP"})
    folder.update_sidecar({"resumo": {"total": 2, "pendentes": 1, "lancadas": 1, "canceladas": 0}})
    assert read_json(folder.sidecar_file) == {"nome": "Matriz", "pasta_integracao": "D:\\ERP",
                                             "resumo": {"total": 2, "pendentes": 1, "lancadas": 1, "canceladas": 0}}
    with open(folder.sidecar_file, "w") as handle:
        handle.write("[1, 2")
    assert folder.load_sidecar() == {}
    assert any(name.startswith("empresa.json.danificado_") for name in os.listdir(main.DATA_DIR))


@pytest.mark.parametrize("sidecar, name, counts", [
    ({}, "", None),
    ({"certificado": {"titular": "EMPRESA  DO  CERTIFICADO"}}, "EMPRESA DO CERTIFICADO", None),
    ({"nome": " Padaria ", "certificado": {"titular": "X"}}, "Padaria", None),
    ({"nome": 7, "resumo": {"total": 3, "pendentes": 2, "lancadas": 1, "canceladas": 0}}, "", (3, 2, 1, 0)),
    ({"resumo": {"total": 3, "pendentes": "2", "lancadas": 1, "canceladas": 0}}, "", None),
    ({"resumo": {"total": 3, "pendentes": True, "lancadas": 1, "canceladas": 0}}, "", None),
    ({"resumo": [1, 2]}, "", None),
])
def test_what_the_selector_reads_from_a_sidecar(main, sidecar, name, counts):
    assert main.sidecar_name(sidecar) == name
    assert main.sidecar_counts(sidecar) == (main.RegisterCounts(*counts) if counts else None)


@pytest.mark.parametrize("typed, shown", [
    ("1", "1"),
    ("112", "11.2"),
    ("11222333", "11.222.333"),
    ("112223330", "11.222.333/0"),
    ("1122233300018", "11.222.333/0001-8"),
    ("11222333000181", "11.222.333/0001-81"),
    ("11.222.333/0001-8199", "11.222.333/0001-81"),   # nothing past the 14th character
    ("12abc34501de35", "12.ABC.345/01DE-35"),          # letters of a CNPJ issued since July 2026
    ("12.ABC.345/01DE-35", "12.ABC.345/01DE-35"),
    (" 11 222 ", "11.222"),
    ("", ""),
    ("../-", ""),
])
def test_the_cnpj_as_it_is_typed(main, typed, shown):
    assert main.cnpj_as_typed(typed) == shown


def test_the_first_company_on_disk_is_read_as_a_single_company_monitor_left_it(main):
    # A configuration written by hand, with punctuation and no autostart, is still the company.
    with open(os.path.join(main.DATA_DIR, "config.json"), "w", encoding="utf-8") as handle:
        json.dump({"cnpj": "11.222.333/0001-81", "cert": "a1.pfx"}, handle)
    entries = main.Companies(main.DATA_DIR).discover()
    assert [(entry.estado, entry.cnpj, entry.primeira) for entry in entries] == [("ativa", FIRST, True)]
