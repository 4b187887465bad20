"""Documents the simulated distribution service hands out, and the docZip form.

Every maker returns a `Doc` (access key, schema attribute, XML bytes) ready to
be given to `CompanyState.add`. Keys, CNPJs and check digits are computed the
way the national rules do, letters included (alphanumeric CNPJs).
"""

import base64
import collections
import decimal
import gzip
import re
from xml.sax.saxutils import escape

NFE_NAMESPACE = "http://www.portalfiscal.inf.br/nfe"

SCHEMA_RES_NFE = "resNFe_v1.01.xsd"
SCHEMA_RES_EVENTO = "resEvento_v1.01.xsd"
SCHEMA_PROC_NFE = "procNFe_v4.00.xsd"
SCHEMA_PROC_EVENTO = "procEventoNFe_v1.00.xsd"

Doc = collections.namedtuple("Doc", "key schema xml")

COMPANY_CNPJ = "11222333000181"
SUPPLIER_CNPJ = "07705364000116"


def _mod11(chars, weights):
    total = sum((ord(c) - 48) * w for c, w in zip(chars, weights, strict=True))
    remainder = total % 11
    return "0" if remainder < 2 else str(11 - remainder)


def cnpj_with_check_digits(base12):
    """A CNPJ from its first twelve characters (digits or letters A-Z)."""
    base12 = base12.upper()
    first = _mod11(base12, [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    second = _mod11(base12 + first, [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    return base12 + first + second


def cnpj_is_valid(cnpj):
    """Twelve digits or capital letters followed by their two check digits, and not all zeros."""
    return (bool(re.fullmatch("[0-9A-Z]{12}[0-9]{2}", cnpj or "")) and cnpj != "0" * 14
            and cnpj_with_check_digits(cnpj[:12]) == cnpj)


def cpf_is_valid(cpf):
    """Eleven digits whose last two are the check digits of the first nine, not all zeros."""
    if not re.fullmatch("[0-9]{11}", cpf or "") or cpf == "0" * 11:
        return False
    first = _mod11(cpf[:9], range(10, 1, -1))
    return cpf[9:] == first + _mod11(cpf[:9] + first, range(11, 1, -1))


# The UF codes (IBGE) an access key may begin with.
UF_CODES = frozenset("11 12 13 14 15 16 17 21 22 23 24 25 26 27 28 29 31 32 33 35 41 42 43 50 51 52 53".split())
# Series 910 and above belong to notes issued under a CPF, carried in the key as "000" + CPF.
FIRST_CPF_SERIE = 910


def _key_check_digit(body):
    return _mod11(body, [2 + ((len(body) - 1 - j) % 8) for j in range(len(body))])


def key_fault(key, current_year, models=("55",)):
    """The code of the first rule the access key breaks, in the rules' order, or None.

    236 check digit, 614 UF code, 615 year before 2006 or after `current_year`,
    616 month, 617 issuer's CNPJ (or CPF, for the CPF series) zero or with wrong
    check digits, 618 model not in `models`, 619 number zero.
    """
    if not re.fullmatch("[0-9A-Z]{43}[0-9]", key or "") or _key_check_digit(key[:43]) != key[43]:
        return "236"
    if key[0:2] not in UF_CODES:
        return "614"
    year, month = key[2:4], key[4:6]
    if not year.isdigit() or not 6 <= int(year) <= current_year % 100:
        return "615"
    if not month.isdigit() or not 1 <= int(month) <= 12:
        return "616"
    serie = key[22:25]
    if serie.isdigit() and int(serie) >= FIRST_CPF_SERIE:
        issuer_ok = key[6:9] == "000" and cpf_is_valid(key[9:20])
    else:
        issuer_ok = cnpj_is_valid(key[6:20])
    if not issuer_ok:
        return "617"
    if key[20:22] not in models:
        return "618"
    if key[25:34] == "0" * 9:
        return "619"
    return None


def access_key(cuf="35", aamm="2607", cnpj=SUPPLIER_CNPJ, mod="55", serie=1, numero=1, tp_emis="1",
               cnf=None):
    """A 44-character access key with its check digit."""
    cnf = "%08d" % ((int(numero) * 7919 + 13) % 100_000_000) if cnf is None else cnf
    body = "%s%s%s%s%03d%09d%s%s" % (cuf, aamm, cnpj, mod, int(serie), int(numero), tp_emis, cnf)
    return body + _key_check_digit(body)


def doc_zip_text(xml):
    """The docZip content: gzip, then base64."""
    return base64.b64encode(gzip.compress(xml, mtime=0)).decode("ascii")


def _x(value):
    return escape(str(value))


def _money(value):
    return str(decimal.Decimal(value).quantize(decimal.Decimal("0.01")))


def _serie(serie, emit_cpf):
    # A note issued under a CPF takes a series of the CPF range, as its key must say.
    return serie if serie is not None else (FIRST_CPF_SERIE + 10 if emit_cpf else 1)


def res_nfe(key=None, *, numero=1, serie=None, emit_cnpj=SUPPLIER_CNPJ, emit_cpf=None,
            emit_name="FORNECEDOR EXEMPLO LTDA", ie="123456789012", dh_emi="2026-07-10T10:15:00-03:00",
            tp_nf="1", valor="1500.00", prot="135260000000001", c_sit="1", dh_recbto=None):
    """A summary of an NF-e addressed to the company (c_sit 1 authorised, 2 denied, 3 cancelled),
    authorised at `dh_recbto` (when it was issued by default)."""
    serie = _serie(serie, emit_cpf)
    key = key or access_key(cnpj=emit_cnpj if not emit_cpf else "000" + emit_cpf, serie=serie, numero=numero)
    issuer = "<CPF>%s</CPF>" % _x(emit_cpf) if emit_cpf else "<CNPJ>%s</CNPJ>" % _x(emit_cnpj)
    xml = ('<resNFe xmlns="%s" versao="1.01"><chNFe>%s</chNFe>%s<xNome>%s</xNome><IE>%s</IE>'
           "<dhEmi>%s</dhEmi><tpNF>%s</tpNF><vNF>%s</vNF><digVal>c2ltdWxhZG9yLWRpZ2VzdC0wMDA=</digVal>"
           "<dhRecbto>%s</dhRecbto><nProt>%s</nProt><cSitNFe>%s</cSitNFe></resNFe>") % (
        NFE_NAMESPACE, key, issuer, _x(emit_name), _x(ie), _x(dh_emi), tp_nf, _x(valor), _x(dh_recbto or dh_emi),
        _x(prot), _x(c_sit))
    return Doc(key, SCHEMA_RES_NFE, xml.encode("utf-8"))


DEFAULT_ITEMS = (
    {"codigo": "P-001", "descricao": "PARAFUSO SEXTAVADO AÇO 1/2\" x 2\"", "ncm": "73181500", "cfop": "6102",
     "unidade": "UN", "quantidade": "100", "preco": "1.25"},
    {"codigo": "P-002", "descricao": "CHAPA DE AÇO GALVANIZADO 2MM", "ncm": "72104910", "cfop": "6102",
     "unidade": "KG", "quantidade": "250.5", "preco": "8.40"},
    {"codigo": "S-010", "descricao": "ARRUELA LISA 1/2", "ncm": "73182200", "cfop": "6102",
     "unidade": "CX", "quantidade": "3", "preco": "19.90"},
)


def _address(tag, street, number, district, city_code, city, uf, cep, phone=None):
    phone_xml = "<fone>%s</fone>" % phone if phone else ""
    return ("<%s><xLgr>%s</xLgr><nro>%s</nro><xBairro>%s</xBairro><cMun>%s</cMun><xMun>%s</xMun>"
            "<UF>%s</UF><CEP>%s</CEP><cPais>1058</cPais><xPais>BRASIL</xPais>%s</%s>") % (
        tag, _x(street), _x(number), _x(district), city_code, _x(city), uf, cep, phone_xml, tag)


def _item(number, item):
    quantity = decimal.Decimal(item["quantidade"])
    price = decimal.Decimal(item["preco"])
    total = (quantity * price).quantize(decimal.Decimal("0.01"))
    icms = (total * decimal.Decimal("0.12")).quantize(decimal.Decimal("0.01"))
    pis = (total * decimal.Decimal("0.0165")).quantize(decimal.Decimal("0.01"))
    cofins = (total * decimal.Decimal("0.076")).quantize(decimal.Decimal("0.01"))
    xml = ('<det nItem="%d"><prod><cProd>%s</cProd><cEAN>SEM GTIN</cEAN><xProd>%s</xProd><NCM>%s</NCM>'
           "<CFOP>%s</CFOP><uCom>%s</uCom><qCom>%s</qCom><vUnCom>%s</vUnCom><vProd>%s</vProd>"
           "<cEANTrib>SEM GTIN</cEANTrib><uTrib>%s</uTrib><qTrib>%s</qTrib><vUnTrib>%s</vUnTrib>"
           "<indTot>1</indTot></prod><imposto><vTotTrib>0.00</vTotTrib><ICMS><ICMS00><orig>0</orig>"
           "<CST>00</CST><modBC>3</modBC><vBC>%s</vBC><pICMS>12.00</pICMS><vICMS>%s</vICMS></ICMS00></ICMS>"
           "<PIS><PISAliq><CST>01</CST><vBC>%s</vBC><pPIS>1.65</pPIS><vPIS>%s</vPIS></PISAliq></PIS>"
           "<COFINS><COFINSAliq><CST>01</CST><vBC>%s</vBC><pCOFINS>7.60</pCOFINS><vCOFINS>%s</vCOFINS>"
           "</COFINSAliq></COFINS></imposto></det>") % (
        number, _x(item["codigo"]), _x(item["descricao"]), item["ncm"], item["cfop"], _x(item["unidade"]),
        "%.4f" % quantity, "%.4f" % price, total, _x(item["unidade"]), "%.4f" % quantity, "%.4f" % price,
        total, icms, total, pis, total, cofins)
    return xml, total, icms, pis, cofins


def proc_nfe(key=None, *, numero=1, serie=None, emit_cnpj=SUPPLIER_CNPJ, emit_cpf=None,
             emit_name="FORNECEDOR EXEMPLO LTDA", emit_fantasia="EXEMPLO", emit_uf="SP",
             dest_cnpj=COMPANY_CNPJ, dest_name="EMPRESA DESTINATÁRIA LTDA", dest_uf="MS",
             dh_emi="2026-07-10T10:15:00-03:00", items=DEFAULT_ITEMS, status="100",
             motivo="Autorizado o uso da NF-e", prot="135260000000001", nat_op="VENDA DE MERCADORIA",
             inf_cpl="Pedido 4512. Entrega em horário comercial.", with_protocol=True, with_id=True):
    """A full NF-e of layout 4.00 with its protocol (status 100 authorised, 150 late,
    101 cancelled, 110/301/302 denied)."""
    issuer_id = emit_cnpj if not emit_cpf else "000" + emit_cpf
    serie = _serie(serie, emit_cpf)
    key = key or access_key(cuf="35", cnpj=issuer_id, serie=serie, numero=numero)
    details = []
    totals = {"prod": decimal.Decimal(0), "icms": decimal.Decimal(0), "pis": decimal.Decimal(0),
              "cofins": decimal.Decimal(0)}
    for number, item in enumerate(items, 1):
        xml, total, icms, pis, cofins = _item(number, item)
        details.append(xml)
        totals["prod"] += total
        totals["icms"] += icms
        totals["pis"] += pis
        totals["cofins"] += cofins
    vnf = _money(totals["prod"])
    issuer = "<CPF>%s</CPF>" % emit_cpf if emit_cpf else "<CNPJ>%s</CNPJ>" % emit_cnpj
    id_attr = ' Id="NFe%s"' % key if with_id else ""
    inf_nfe = (
        '<infNFe versao="4.00"%s><ide><cUF>%s</cUF><cNF>%s</cNF><natOp>%s</natOp><mod>55</mod>'
        "<serie>%d</serie><nNF>%d</nNF><dhEmi>%s</dhEmi><dhSaiEnt>%s</dhSaiEnt><tpNF>1</tpNF><idDest>2</idDest>"
        "<cMunFG>3550308</cMunFG><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%s</cDV><tpAmb>1</tpAmb>"
        "<finNFe>1</finNFe><indFinal>0</indFinal><indPres>9</indPres><procEmi>0</procEmi>"
        "<verProc>SIMULADOR 1.0</verProc></ide>"
        "<emit>%s<xNome>%s</xNome><xFant>%s</xFant>%s<IE>123456789012</IE><CRT>3</CRT></emit>"
        "<dest><CNPJ>%s</CNPJ><xNome>%s</xNome>%s<indIEDest>1</indIEDest><IE>283456789</IE>"
        "<email>fiscal@example.com</email></dest>"
        "%s"
        "<total><ICMSTot><vBC>%s</vBC><vICMS>%s</vICMS><vICMSDeson>0.00</vICMSDeson><vFCP>0.00</vFCP>"
        "<vBCST>0.00</vBCST><vST>0.00</vST><vFCPST>0.00</vFCPST><vFCPSTRet>0.00</vFCPSTRet>"
        "<vProd>%s</vProd><vFrete>0.00</vFrete><vSeg>0.00</vSeg><vDesc>0.00</vDesc><vII>0.00</vII>"
        "<vIPI>0.00</vIPI><vIPIDevol>0.00</vIPIDevol><vPIS>%s</vPIS><vCOFINS>%s</vCOFINS>"
        "<vOutro>0.00</vOutro><vNF>%s</vNF></ICMSTot></total>"
        "<transp><modFrete>0</modFrete><transporta><xNome>TRANSPORTES RÁPIDOS LTDA</xNome></transporta>"
        "<vol><qVol>3</qVol><esp>VOLUMES</esp><pesoL>260.500</pesoL><pesoB>275.000</pesoB></vol></transp>"
        "<cobr><fat><nFat>%d</nFat><vOrig>%s</vOrig><vDesc>0.00</vDesc><vLiq>%s</vLiq></fat>"
        "<dup><nDup>001</nDup><dVenc>2026-08-10</dVenc><vDup>%s</vDup></dup></cobr>"
        "<pag><detPag><tPag>15</tPag><vPag>%s</vPag></detPag></pag>"
        "<infAdic><infCpl>%s</infCpl></infAdic></infNFe>") % (
        id_attr, key[0:2], key[35:43], _x(nat_op), int(serie), int(numero), dh_emi, dh_emi, key[43],
        issuer, _x(emit_name), _x(emit_fantasia),
        _address("enderEmit", "RUA DAS INDÚSTRIAS", "1200", "DISTRITO INDUSTRIAL", "3550308", "SÃO PAULO",
                 emit_uf, "04001000", "1130001000"),
        dest_cnpj, _x(dest_name),
        _address("enderDest", "AVENIDA AFONSO PENA", "500", "CENTRO", "5002704", "CAMPO GRANDE", dest_uf,
                 "79002000"),
        "".join(details),
        vnf, _money(totals["icms"]), vnf, _money(totals["pis"]), _money(totals["cofins"]), vnf,
        int(numero), vnf, vnf, vnf, vnf, _x(inf_cpl))
    protocol = ""
    if with_protocol:
        protocol = ('<protNFe versao="4.00"><infProt><tpAmb>1</tpAmb><verAplic>SIMULADOR</verAplic>'
                    "<chNFe>%s</chNFe><dhRecbto>%s</dhRecbto><nProt>%s</nProt>"
                    "<digVal>c2ltdWxhZG9yLWRpZ2VzdC0wMDA=</digVal><cStat>%s</cStat><xMotivo>%s</xMotivo>"
                    "</infProt></protNFe>") % (key, dh_emi, _x(prot), _x(status), _x(motivo))
    xml = '<nfeProc xmlns="%s" versao="4.00"><NFe xmlns="%s">%s</NFe>%s</nfeProc>' % (
        NFE_NAMESPACE, NFE_NAMESPACE, inf_nfe, protocol)
    return Doc(key, SCHEMA_PROC_NFE, xml.encode("utf-8"))


def items_totalling(valor):
    """Two items (quantity 1) whose products add up to `valor` exactly, so that a
    full NF-e can carry the value its summary states."""
    cents = int((decimal.Decimal(str(valor)) * 100).to_integral_value())
    first = cents // 2
    prices = (first, cents - first)
    return tuple(dict(item, quantidade="1", preco="%d.%02d" % divmod(price, 100))
                 for item, price in zip(DEFAULT_ITEMS, prices, strict=False))


def note_pair(*, numero, emit_name, valor, serie=None, emit_cnpj=SUPPLIER_CNPJ, emit_cpf=None,
              dest_cnpj=COMPANY_CNPJ, dh_emi="2026-07-10T10:15:00-03:00", prot="135260000000001"):
    """The summary (resNFe) and the full NF-e of one authorised note, agreeing in
    everything the summary holds: key, issuer, name, IE, dates, value, protocol."""
    summary = res_nfe(numero=numero, serie=serie, emit_cnpj=emit_cnpj, emit_cpf=emit_cpf, emit_name=emit_name,
                      dh_emi=dh_emi, valor=_money(valor), prot=prot)
    full = proc_nfe(summary.key, numero=numero, serie=serie, emit_cnpj=emit_cnpj, emit_cpf=emit_cpf,
                    emit_name=emit_name, dest_cnpj=dest_cnpj, dh_emi=dh_emi, items=items_totalling(valor),
                    prot=prot)
    return summary, full


EVENT_DESCRIPTIONS = {
    "110111": "Cancelamento",
    "110110": "Carta de Correção",
    "210210": "Ciência da Operação",
    "610600": "Registro de Autorização de CT-e para a NF-e",
}


def res_evento(key, *, tp_evento="110111", author_cnpj=SUPPLIER_CNPJ, dh_evento="2026-07-11T09:00:00-03:00",
               prot="135260000000777"):
    """A summary of an event on an NF-e (cancellation by default)."""
    xml = ('<resEvento xmlns="%s" versao="1.01"><cOrgao>91</cOrgao><CNPJ>%s</CNPJ><chNFe>%s</chNFe>'
           "<dhEvento>%s</dhEvento><tpEvento>%s</tpEvento><nSeqEvento>1</nSeqEvento><xEvento>%s</xEvento>"
           "<dhRecbto>%s</dhRecbto><nProt>%s</nProt></resEvento>") % (
        NFE_NAMESPACE, author_cnpj, key, dh_evento, tp_evento, _x(EVENT_DESCRIPTIONS.get(tp_evento, "Evento")),
        dh_evento, prot)
    return Doc(key, SCHEMA_RES_EVENTO, xml.encode("utf-8"))


def proc_evento(key, *, tp_evento="110111", author_cnpj=SUPPLIER_CNPJ, dh_evento="2026-07-11T09:00:00-03:00",
                prot="135260000000778", status="135", justificativa="Pedido cancelado pelo cliente"):
    """A full event with its registration (procEventoNFe), cancellation by default."""
    detail = ("<descEvento>%s</descEvento><nProt>135260000000001</nProt><xJust>%s</xJust>" % (
        _x(EVENT_DESCRIPTIONS.get(tp_evento, "Evento")), _x(justificativa)))
    xml = ('<procEventoNFe xmlns="%s" versao="1.00"><evento versao="1.00"><infEvento Id="ID%s%s01">'
           "<cOrgao>35</cOrgao><tpAmb>1</tpAmb><CNPJ>%s</CNPJ><chNFe>%s</chNFe><dhEvento>%s</dhEvento>"
           '<tpEvento>%s</tpEvento><nSeqEvento>1</nSeqEvento><verEvento>1.00</verEvento>'
           '<detEvento versao="1.00">%s</detEvento></infEvento></evento>'
           '<retEvento versao="1.00"><infEvento><tpAmb>1</tpAmb><verAplic>SIMULADOR</verAplic>'
           "<cOrgao>35</cOrgao><cStat>%s</cStat><xMotivo>Evento registrado e vinculado a NF-e</xMotivo>"
           "<chNFe>%s</chNFe><tpEvento>%s</tpEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>%s</dhRegEvento>"
           "<nProt>%s</nProt></infEvento></retEvento></procEventoNFe>") % (
        NFE_NAMESPACE, tp_evento, key, author_cnpj, key, dh_evento, tp_evento, detail, status, key, tp_evento,
        dh_evento, prot)
    return Doc(key, SCHEMA_PROC_EVENTO, xml.encode("utf-8"))
