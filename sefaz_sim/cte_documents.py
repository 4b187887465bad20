"""CT-e documents the simulated CT-e distribution service hands out.

Every maker returns a `documents.Doc` (access key, schema attribute, XML bytes)
of layout 4.00 that validates against the official schemas of
``fixtures/xsd-cte``: a CT-e with its protocol (`cteProc`, road or another
modal, normal, complement or substitute), a CT-e OS (`cteOSProc`), a GTV-e
(`GTVeProc`) and an event with its registration (`procEventoCTe`, the
cancellation by default). The signature is well formed, not a real one: the
distribution service hands documents on, it does not sign them.

The company takes any of the parties' places: remetente, destinatário,
expedidor, recebedor, and the taker (tomador) is named by `toma3` (one of the
four) or given in full by `toma4`.
"""

import dataclasses

from .documents import COMPANY_CNPJ, Doc, _money, _x, access_key

CTE_NAMESPACE = "http://www.portalfiscal.inf.br/cte"
DSIG_NAMESPACE = "http://www.w3.org/2000/09/xmldsig#"

SCHEMA_PROC_CTE = "procCTe_v4.00.xsd"
SCHEMA_PROC_CTE_OS = "procCTeOS_v4.00.xsd"
SCHEMA_PROC_GTVE = "procGTVe_v4.00.xsd"
SCHEMA_PROC_EVENTO_CTE = "procEventoCTe_v4.00.xsd"

CARRIER_CNPJ = "10442435000140"
CARRIER_NAME = "TRANSPORTADORA RODOVIA LTDA"
SHIPPER_CNPJ = "07705364000116"
OTHER_CNPJ = "33000167000101"

# toma3's codes: the taker is one of the four parties.
TOMA3 = {"remetente": "0", "expedidor": "1", "recebedor": "2", "destinatário": "3"}
# The parties' groups in the order the layout puts them, with their address element.
PARTY_GROUPS = (("rem", "remetente", "enderReme"), ("exped", "expedidor", "enderExped"),
                ("receb", "recebedor", "enderReceb"), ("dest", "destinatário", "enderDest"))


@dataclasses.dataclass(frozen=True)
class Party:
    cnpj: str
    name: str


def _signature(reference):
    # The layout demands a signature; its values are well-formed base64, not a real one.
    return ('<Signature xmlns="%s"><SignedInfo>'
            '<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
            '<SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>'
            '<Reference URI="#%s"><Transforms>'
            '<Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
            '<Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></Transforms>'
            '<DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>'
            "<DigestValue>c2ltdWxhZG9yLWRpZ2VzdC0wMDA=</DigestValue></Reference></SignedInfo>"
            "<SignatureValue>c2ltdWxhZG9yLWFzc2luYXR1cmE=</SignatureValue>"
            "<KeyInfo><X509Data><X509Certificate>c2ltdWxhZG9yLWNlcnRpZmljYWRv</X509Certificate></X509Data>"
            "</KeyInfo></Signature>") % (DSIG_NAMESPACE, reference)


def _address(tag, city_code="5002704", city="CAMPO GRANDE", uf="MS"):
    return ("<%s><xLgr>AVENIDA AFONSO PENA</xLgr><nro>500</nro><xBairro>CENTRO</xBairro><cMun>%s</cMun>"
            "<xMun>%s</xMun><CEP>79002000</CEP><UF>%s</UF></%s>") % (tag, city_code, _x(city), uf, tag)


def _emit(cnpj, name, uf="SP"):
    return ("<emit><CNPJ>%s</CNPJ><IE>123456789012</IE><xNome>%s</xNome>"
            "<enderEmit><xLgr>RUA DOS TRANSPORTES</xLgr><nro>80</nro><xBairro>VILA CARGA</xBairro>"
            "<cMun>3550308</cMun><xMun>SAO PAULO</xMun><CEP>04001000</CEP><UF>%s</UF></enderEmit>"
            "<CRT>3</CRT></emit>") % (cnpj, _x(name), uf)


def _party(group, address_tag, party):
    return "<%s><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>%s</xNome>%s</%s>" % (
        group, party.cnpj, _x(party.name), _address(address_tag), group)


def _aamm(dh_emi):
    # The key carries the year and month of the emission, as the authorizers demand.
    return dh_emi[2:4] + dh_emi[5:7]


def _protocol(key, dh_emi, prot, status, motivo):
    return ('<protCTe versao="4.00"><infProt><tpAmb>1</tpAmb><verAplic>SIMULADOR</verAplic><chCTe>%s</chCTe>'
            "<dhRecbto>%s</dhRecbto><nProt>%s</nProt><digVal>c2ltdWxhZG9yLWRpZ2VzdC0wMDA=</digVal>"
            "<cStat>%s</cStat><xMotivo>%s</xMotivo></infProt></protCTe>") % (
        key, dh_emi, _x(prot), _x(status), _x(motivo))


def _icms(valor):
    icms = (valor * 12 // 100)
    return ("<imp><ICMS><ICMS00><CST>00</CST><vBC>%s</vBC><pICMS>12.00</pICMS><vICMS>%s</vICMS></ICMS00></ICMS>"
            "</imp>") % (_money(valor), _money(icms))


def proc_cte(*, numero=1, serie=1, emit_cnpj=CARRIER_CNPJ, emit_name=CARRIER_NAME, emit_uf="SP",
             rem=None, exped=None, receb=None, dest=None, toma="destinatário", toma4=None,
             chaves_nfe=(), valor="350.00", tp_cte="0", substitui=None, complementa=None, modal="01",
             dh_emi="2026-07-10T08:30:00-03:00", prot="135260000100001", status="100",
             motivo="Autorizado o uso do CT-e", key=None):
    """A CT-e (model 57) with its protocol. Parties are `Party` values (None leaves the group out;
    remetente and destinatário default to a supplier and the company). `toma` names the taker among
    the parties (toma3); `toma4` (a Party) gives another taker in full. `substitui` is the key of the
    CT-e this one substitutes (tpCTe 3); `complementa` the key of the CT-e it complements (tpCTe 1).
    `modal` "01" is road, "03" waterway."""
    import decimal
    valor = decimal.Decimal(str(valor))
    rem = rem if rem is not None else Party(SHIPPER_CNPJ, "FORNECEDOR EXEMPLO LTDA")
    dest = dest if dest is not None else Party(COMPANY_CNPJ, "EMPRESA DESTINATÁRIA LTDA")
    cuf = {"SP": "35", "MS": "50", "PR": "41", "MG": "31", "RS": "43"}.get(emit_uf, "35")
    key = key or access_key(cuf=cuf, cnpj=emit_cnpj, mod="57", serie=serie, numero=numero,
                           aamm=_aamm(dh_emi))
    if toma4 is not None:
        taker = ("<toma4><toma>4</toma><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>%s</xNome>%s</toma4>"
                 % (toma4.cnpj, _x(toma4.name), _address("enderToma")))
    else:
        taker = "<toma3><toma>%s</toma></toma3>" % TOMA3[toma]
    ide = ("<ide><cUF>%s</cUF><cCT>%s</cCT><CFOP>6353</CFOP><natOp>PRESTACAO DE SERVICO DE TRANSPORTE</natOp>"
           "<mod>57</mod><serie>%d</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis>"
           "<cDV>%s</cDV><tpAmb>1</tpAmb><tpCTe>%s</tpCTe><procEmi>0</procEmi><verProc>SIMULADOR 1.0</verProc>"
           "<cMunEnv>3550308</cMunEnv><xMunEnv>SAO PAULO</xMunEnv><UFEnv>%s</UFEnv><modal>%s</modal>"
           "<tpServ>0</tpServ><cMunIni>3550308</cMunIni><xMunIni>SAO PAULO</xMunIni><UFIni>SP</UFIni>"
           "<cMunFim>5002704</cMunFim><xMunFim>CAMPO GRANDE</xMunFim><UFFim>MS</UFFim><retira>1</retira>"
           "<indIEToma>1</indIEToma>%s</ide>") % (
        key[0:2], key[35:43], serie, numero, dh_emi, key[43], tp_cte, emit_uf, modal, taker)
    parties = {"rem": rem, "exped": exped, "receb": receb, "dest": dest}
    groups = "".join(_party(group, address, parties[group]) for group, _, address in PARTY_GROUPS
                     if parties[group] is not None)
    v_prest = ("<vPrest><vTPrest>%s</vTPrest><vRec>%s</vRec><Comp><xNome>FRETE PESO</xNome><vComp>%s</vComp>"
               "</Comp></vPrest>") % (_money(valor), _money(valor), _money(valor))
    if complementa:
        body = "<infCteComp><chCTe>%s</chCTe></infCteComp>" % complementa
    else:
        docs = "".join("<infNFe><chave>%s</chave></infNFe>" % chave for chave in chaves_nfe)
        docs = "<infDoc>%s</infDoc>" % docs if docs else ""
        if modal == "03":
            modal_xml = ('<infModal versaoModal="4.00"><aquav><vPrest>%s</vPrest><vAFRMM>0.00</vAFRMM>'
                         "<xNavio>NAVIO EXEMPLO</xNavio><direc>S</direc><irin>IRIN0001</irin><tpNav>1</tpNav>"
                         "</aquav></infModal>") % _money(valor)
        else:
            modal_xml = '<infModal versaoModal="4.00"><rodo><RNTRC>12345678</RNTRC></rodo></infModal>'
        sub = "<infCteSub><chCte>%s</chCte></infCteSub>" % substitui if substitui else ""
        body = ("<infCTeNorm><infCarga><vCarga>%s</vCarga><proPred>PECAS METALICAS</proPred>"
                "<infQ><cUnid>01</cUnid><tpMed>PESO BRUTO</tpMed><qCarga>1250.0000</qCarga></infQ></infCarga>"
                "%s%s%s</infCTeNorm>") % (_money(valor * 20), docs, modal_xml, sub)
    inf = '<infCte versao="4.00" Id="CTe%s">%s%s%s%s%s%s</infCte>' % (
        key, ide, _emit(emit_cnpj, emit_name, emit_uf), groups, v_prest, _icms(valor), body)
    xml = '<cteProc xmlns="%s" versao="4.00"><CTe xmlns="%s">%s%s</CTe>%s</cteProc>' % (
        CTE_NAMESPACE, CTE_NAMESPACE, inf, _signature("CTe" + key), _protocol(key, dh_emi, prot, status, motivo))
    return Doc(key, SCHEMA_PROC_CTE, xml.encode("utf-8"))


def proc_cte_os(*, numero=1, serie=1, emit_cnpj=CARRIER_CNPJ, emit_name="VIACAO EXECUTIVA LTDA",
                toma=None, valor="1200.00", dh_emi="2026-07-10T08:30:00-03:00", prot="135260000200001",
                status="100", key=None):
    """A CT-e OS (model 67, passengers) with its protocol; `toma` (a Party) is its taker, the company by default."""
    import decimal
    valor = decimal.Decimal(str(valor))
    toma = toma if toma is not None else Party(COMPANY_CNPJ, "EMPRESA DESTINATÁRIA LTDA")
    key = key or access_key(cuf="35", cnpj=emit_cnpj, mod="67", serie=serie, numero=numero,
                           aamm=_aamm(dh_emi))
    ide = ("<ide><cUF>%s</cUF><cCT>%s</cCT><CFOP>6357</CFOP><natOp>TRANSPORTE DE PESSOAS</natOp><mod>67</mod>"
           "<serie>%d</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%s</cDV>"
           "<tpAmb>1</tpAmb><tpCTe>0</tpCTe><procEmi>0</procEmi><verProc>SIMULADOR 1.0</verProc>"
           "<cMunEnv>3550308</cMunEnv><xMunEnv>SAO PAULO</xMunEnv><UFEnv>SP</UFEnv><modal>01</modal>"
           "<tpServ>6</tpServ><indIEToma>1</indIEToma></ide>") % (key[0:2], key[35:43], serie, numero, dh_emi,
                                                                 key[43])
    taker = ("<toma><CNPJ>%s</CNPJ><IE>283456789</IE><xNome>%s</xNome>%s</toma>"
             % (toma.cnpj, _x(toma.name), _address("enderToma")))
    v_prest = "<vPrest><vTPrest>%s</vTPrest><vRec>%s</vRec></vPrest>" % (_money(valor), _money(valor))
    body = "<infCTeNorm><infServico><xDescServ>FRETAMENTO EVENTUAL</xDescServ></infServico></infCTeNorm>"
    inf = '<infCte versao="4.00" Id="CTe%s">%s%s%s%s%s%s</infCte>' % (
        key, ide, _emit(emit_cnpj, emit_name), taker, v_prest, _icms(valor), body)
    xml = '<cteOSProc xmlns="%s" versao="4.00"><CTeOS xmlns="%s" versao="4.00">%s%s</CTeOS>%s</cteOSProc>' % (
        CTE_NAMESPACE, CTE_NAMESPACE, inf, _signature("CTe" + key),
        _protocol(key, dh_emi, prot, status, "Autorizado o uso do CT-e"))
    return Doc(key, SCHEMA_PROC_CTE_OS, xml.encode("utf-8"))


def proc_gtve(*, numero=1, serie=1, emit_cnpj=CARRIER_CNPJ, emit_name="TRANSPORTE DE VALORES SEGURO LTDA",
              rem=None, dest=None, toma="destinatário", toma_terceiro=None, dh_emi="2026-07-10T08:30:00-03:00",
              prot="135260000300001", status="100", key=None):
    """A GTV-e (model 64, valuables) with its protocol; its taker is the sender (toma 0), the
    recipient (toma 1) or `toma_terceiro` (a Party, toma 4)."""
    rem = rem if rem is not None else Party(SHIPPER_CNPJ, "FORNECEDOR EXEMPLO LTDA")
    dest = dest if dest is not None else Party(COMPANY_CNPJ, "EMPRESA DESTINATÁRIA LTDA")
    key = key or access_key(cuf="35", cnpj=emit_cnpj, mod="64", serie=serie, numero=numero,
                           aamm=_aamm(dh_emi))
    if toma_terceiro is not None:
        taker = ("<tomaTerceiro><toma>4</toma><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>%s</xNome>%s</tomaTerceiro>"
                 % (toma_terceiro.cnpj, _x(toma_terceiro.name), _address("enderToma")))
    else:
        taker = "<toma><toma>%s</toma></toma>" % {"remetente": "0", "destinatário": "1"}[toma]
    ide = ("<ide><cUF>%s</cUF><cCT>%s</cCT><CFOP>5359</CFOP><natOp>TRANSPORTE DE VALORES</natOp><mod>64</mod>"
           "<serie>%d</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%s</cDV>"
           "<tpAmb>1</tpAmb><tpCTe>4</tpCTe><verProc>SIMULADOR 1.0</verProc><cMunEnv>3550308</cMunEnv>"
           "<xMunEnv>SAO PAULO</xMunEnv><UFEnv>SP</UFEnv><modal>01</modal><tpServ>9</tpServ>"
           "<indIEToma>1</indIEToma><dhSaidaOrig>%s</dhSaidaOrig><dhChegadaDest>%s</dhChegadaDest>%s</ide>") % (
        key[0:2], key[35:43], serie, numero, dh_emi, key[43], dh_emi, dh_emi, taker)
    emit = ("<emit><CNPJ>%s</CNPJ><IE>123456789012</IE><xNome>%s</xNome>"
            "<enderEmit><xLgr>RUA DOS COFRES</xLgr><nro>10</nro><xBairro>CENTRO</xBairro><cMun>3550308</cMun>"
            "<xMun>SAO PAULO</xMun><CEP>04001000</CEP><UF>SP</UF></enderEmit></emit>") % (emit_cnpj, _x(emit_name))
    detail = ("<detGTV><infEspecie><tpEspecie>1</tpEspecie><vEspecie>25000.00</vEspecie><tpNumerario>1</tpNumerario>"
              "</infEspecie><qCarga>2.0000</qCarga><infVeiculo><placa>ABC1D23</placa></infVeiculo></detGTV>")
    inf = '<infCte versao="4.00" Id="CTe%s">%s%s%s%s%s</infCte>' % (
        key, ide, emit, _party("rem", "enderReme", rem), _party("dest", "enderDest", dest), detail)
    xml = '<GTVeProc xmlns="%s" versao="4.00"><GTVe xmlns="%s" versao="4.00">%s%s</GTVe>%s</GTVeProc>' % (
        CTE_NAMESPACE, CTE_NAMESPACE, inf, _signature("CTe" + key),
        _protocol(key, dh_emi, prot, status, "Autorizado o uso da GTV-e"))
    return Doc(key, SCHEMA_PROC_GTVE, xml.encode("utf-8"))


EVENT_DESCRIPTIONS = {"110111": "Cancelamento", "610110": "Prestação do Serviço em Desacordo"}


def proc_evento_cte(key, *, tp_evento="110111", author_cnpj=CARRIER_CNPJ, dh_evento="2026-07-11T09:00:00-03:00",
                    prot="135260000100778", status="135", justificativa="Servico nao realizado pelo transportador",
                    n_seq=1, protocolo_cte="135260000100001"):
    """An event on a CT-e with its registration (procEventoCTe), the cancellation by default."""
    detail = ("<evCancCTe><descEvento>Cancelamento</descEvento><nProt>%s</nProt><xJust>%s</xJust></evCancCTe>"
              % (protocolo_cte, _x(justificativa)))
    event_id = "ID%s%s%03d" % (tp_evento, key, n_seq)
    xml = ('<procEventoCTe xmlns="%s" versao="4.00"><eventoCTe versao="4.00"><infEvento Id="%s">'
           "<cOrgao>%s</cOrgao><tpAmb>1</tpAmb><CNPJ>%s</CNPJ><chCTe>%s</chCTe><dhEvento>%s</dhEvento>"
           '<tpEvento>%s</tpEvento><nSeqEvento>%d</nSeqEvento><detEvento versaoEvento="4.00">%s</detEvento>'
           "</infEvento>%s</eventoCTe>"
           '<retEventoCTe versao="4.00"><infEvento><tpAmb>1</tpAmb><verAplic>SIMULADOR</verAplic>'
           "<cOrgao>%s</cOrgao><cStat>%s</cStat><xMotivo>Evento registrado e vinculado a CT-e</xMotivo>"
           "<chCTe>%s</chCTe><tpEvento>%s</tpEvento><xEvento>%s</xEvento><nSeqEvento>%d</nSeqEvento>"
           "<dhRegEvento>%s</dhRegEvento><nProt>%s</nProt></infEvento></retEventoCTe></procEventoCTe>") % (
        CTE_NAMESPACE, event_id, key[:2], author_cnpj, key, dh_evento, tp_evento, n_seq, detail,
        _signature(event_id), key[:2], status, key, tp_evento, _x(EVENT_DESCRIPTIONS.get(tp_evento, "Evento")),
        n_seq, dh_evento, prot)
    return Doc(key, SCHEMA_PROC_EVENTO_CTE, xml.encode("utf-8"))
