"""CT-e documents and register records as the taker's disagreement tests need them.

`proc_cte` writes a CT-e 4.00 with its authorisation protocol (cteProc), with
the parts the disagreement reads: the key, the issuer (the carrier), the
parties, the taker (toma3 naming a party, toma4 giving one, or a CT-e OS's
toma) and vTPrest. `cte_record` is the register's record of such a CT-e.
"""

from xml.sax.saxutils import escape

from sefaz_sim import documents

CTE_NS = "http://www.portalfiscal.inf.br/cte"
CARRIER_CNPJ = "07705364000116"
CARRIER_NAME = "TRANSPORTES RÁPIDOS LTDA"
SENDER_CNPJ = "11444777000161"
# toma3's code of each party.
TOMA3 = {"remetente": "0", "expedidor": "1", "recebedor": "2", "destinatário": "3"}
_PARTY_TAGS = {"remetente": "rem", "expedidor": "exped", "recebedor": "receb", "destinatário": "dest"}


def cte_key(cuf="35", numero=7, mod="57", aamm="2607", cnpj=CARRIER_CNPJ):
    return documents.access_key(cuf=cuf, aamm=aamm, cnpj=cnpj, mod=mod, serie=1, numero=numero)


def _party(tag, cnpj, name):
    return "<%s><CNPJ>%s</CNPJ><xNome>%s</xNome></%s>" % (tag, cnpj, escape(name), tag)


def proc_cte(company_cnpj, *, cuf="35", numero=7, mod="57", tomador="destinatário", taker_cnpj=None,
             valor="1234.56", dh_emi="2026-07-10T08:00:00-03:00", dh_recbto="2026-07-10T08:05:00-03:00",
             with_protocol=True):
    """The cteProc of a CT-e in which the company is the recipient (and, by default, the taker).

    `tomador` names the party that is the taker ("remetente", "destinatário"...)
    or "outro" for a taker given in full (toma4, or toma for a CT-e OS) with
    `taker_cnpj`.
    """
    key = cte_key(cuf=cuf, numero=numero, mod=mod)
    if tomador == "outro":
        taker = ("<toma4><toma>4</toma><CNPJ>%s</CNPJ><xNome>TOMADOR TERCEIRO</xNome></toma4>" % taker_cnpj
                 if mod != "67" else "")
    else:
        taker = "<toma3><toma>%s</toma></toma3>" % TOMA3[tomador]
    parties = (_party("rem", SENDER_CNPJ, "REMETENTE LTDA") + _party("dest", company_cnpj, "EMPRESA TOMADORA"))
    if mod == "67":
        parties = _party("toma", taker_cnpj or company_cnpj, "TOMADOR OS")
    protocol = ("<protCTe versao=\"4.00\"><infProt><tpAmb>1</tpAmb><verAplic>SP</verAplic><chCTe>%s</chCTe>"
                "<dhRecbto>%s</dhRecbto><nProt>135260000000123</nProt><digVal>AAAA</digVal><cStat>100</cStat>"
                "<xMotivo>Autorizado o uso do CT-e</xMotivo></infProt></protCTe>" % (key, dh_recbto)
                if with_protocol else "")
    xml = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<cteProc xmlns="%s" versao="4.00"><CTe><infCte Id="CTe%s" versao="4.00">'
        "<ide><cUF>%s</cUF><mod>%s</mod><serie>1</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpCTe>0</tpCTe>%s</ide>"
        "<emit><CNPJ>%s</CNPJ><xNome>%s</xNome></emit>%s"
        "<vPrest><vTPrest>%s</vTPrest><vRec>%s</vRec></vPrest>"
        "</infCte></CTe>%s</cteProc>"
        % (CTE_NS, key, cuf, mod, numero, dh_emi, taker, CARRIER_CNPJ, escape(CARRIER_NAME), parties, valor, valor,
           protocol))
    return key, xml.encode("utf-8")


def cte_record(key, path, *, papel="destinatário, tomador", emissao="10/07/2026 08:00", autorizacao="",
               numero="7", valor="1234.56", modelo="57", **extra):
    """The register's record of a CT-e (the fields the CT-e register keeps)."""
    record = {"modelo": modelo, "chave": key, "numero": numero, "serie": "1", "emissao": emissao,
              "protocolo": "135260000000123", "situacao": "Autorizada", "autorizada": True,
              "nsu": "000000000000101", "schema": "procCTe_v4.00.xsd", "fornecedor": CARRIER_NAME,
              "cnpj": CARRIER_CNPJ, "valor": valor, "papel": papel, "chaves_nfe": "", "tpCTe": "0",
              "substitui": "", "arquivo": str(path)}
    if autorizacao:
        record["autorizacao"] = autorizacao
    record.update(extra)
    return record
