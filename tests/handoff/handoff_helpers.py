"""What the hand-off tests share: a company that receives documents as a query does (see conftest.py)."""

import zipfile


def first_company(main):
    """The first company's folder: the test's data folder itself."""
    return main.CompanyFolder(main.DATA_DIR)


def xml_dir(main):
    return first_company(main).xml_dir


def log_dir(main):
    return first_company(main).log_dir


class ReceivingCompany:
    def __init__(self, main, cnpj):
        self.main = main
        self.cnpj = cnpj
        self.historico = {}
        self.lancamentos = {}
        self.obligations = main.NoteObligations(self.historico, first_company(main))
        self.nsu = 0

    def receive(self, *documents):
        main, facts, paths = self.main, [], []
        for document in documents:
            self.nsu += 1
            nsu = "%015d" % self.nsu
            path = main.save_doc_xml(xml_dir(main), nsu, document.schema, document.xml)
            paths.append(path)
            root = main.parse_xml(document.xml)
            row = main.extract_row(nsu, document.schema, root)
            row["arquivo"] = path
            facts.append(main.document_fact(row, root))
            if main.passes_display_filter(row, set()):
                key = main.key_chars(row["chave"])
                stored = main.merged_record(self.historico.get(key), row)
                self.historico[key] = stored
                self.obligations.note_arrived(key, stored)
        self.obligations.apply_facts([fact for fact in facts if fact])
        return paths

    def export(self, destino, month="2026-07", **options):
        main = self.main
        period = main.month_period(month) if isinstance(month, str) else month
        return main.MonthExport(self.cnpj, period, str(destino), xml_dir(main), main.DATA_DIR, self.historico,
                                self.lancamentos, workers=1, **options)


def zip_names(path):
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        return sorted(archive.namelist())
