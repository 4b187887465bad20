"""Small CT-e 4.00 documents written for the tests (processed CT-e, CT-e OS and the carrier's
cancellation event), valid against the official schemas in fixtures/xsd-cte. The signature is
of the right form but signs nothing: nothing here checks it."""

from types import SimpleNamespace

NS = "http://www.portalfiscal.inf.br/cte"
CARRIER_CNPJ = "04884082000135"
CARRIER_NAME = "TRANSPORTES RAPIDOS LTDA"
SIGNATURE = """<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>\
<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>\
<SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>\
<Reference URI="#{id}"><Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>\
<Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></Transforms>\
<DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/><DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</DigestValue>\
</Reference></SignedInfo><SignatureValue>AAAA</SignatureValue><KeyInfo><X509Data><X509Certificate>AAAA</X509Certificate>\
</X509Data></KeyInfo></Signature>"""


def check_digit(key43):
    weights, total = [2, 3, 4, 5, 6, 7, 8, 9], 0
    for index, char in enumerate(reversed(key43)):
        total += int(char) * weights[index % 8]
    rest = total % 11
    return "0" if rest < 2 else str(11 - rest)


def cte_key(numero, modelo="57", uf="35", yymm="2607", cnpj=CARRIER_CNPJ, serie=1, codigo=12345678):
    key43 = "%s%s%s%s%03d%09d1%08d" % (uf, yymm, cnpj, modelo, serie, numero, codigo)
    return key43 + check_digit(key43)


def _address(tag, uf="SP", cmun="3550308", xmun="SAO PAULO"):
    return ("<%s><xLgr>RUA UM</xLgr><nro>10</nro><xBairro>CENTRO</xBairro><cMun>%s</cMun><xMun>%s</xMun>"
            "<UF>%s</UF></%s>" % (tag, cmun, xmun, uf, tag))


def _carrier(tail=""):
    # The issuer of every crafted document; the CT-e and CT-e OS add CRT, the GTV-e has none.
    return ("<emit><CNPJ>%s</CNPJ><IE>111111111111</IE><xNome>%s</xNome>"
            "<enderEmit><xLgr>RUA DOIS</xLgr><nro>20</nro><xBairro>CENTRO</xBairro><cMun>3550308</cMun>"
            "<xMun>SAO PAULO</xMun><UF>SP</UF></enderEmit>%s</emit>" % (CARRIER_CNPJ, CARRIER_NAME, tail))


def _party(tag, address, cnpj, name):
    return "<%s><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>%s</xNome>%s</%s>" % (tag, cnpj, name, _address(address), tag)


def _protocol(key, cstat="100", n_prot="135260000000123", when="2026-07-10T09:05:00-03:00"):
    return ("<protCTe versao=\"4.00\"><infProt><tpAmb>1</tpAmb><verAplic>SP-CTe-1.0</verAplic><chCTe>%s</chCTe>"
            "<dhRecbto>%s</dhRecbto><nProt>%s</nProt><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal>"
            "<cStat>%s</cStat><xMotivo>Autorizado o uso do CT-e</xMotivo></infProt></protCTe>"
            % (key, when, n_prot, cstat))


def proc_cte(numero=101, remetente="11111111000191", destinatario="11222333000181", toma="3", toma4=None,
             vtprest="320.50", nfe_keys=(), tp_cte="0", substitui="", dh_emi="2026-07-10T09:00:00-03:00",
             cstat="100", expedidor=None, recebedor=None):
    """A processed CT-e (cteProc) of the road modal. `toma` is toma3's code; `toma4` a taker's CNPJ given in full."""
    key = cte_key(numero)
    taker = ("<toma4><toma>4</toma><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>TOMADOR</xNome>%s</toma4>"
             % (toma4, _address("enderToma")) if toma4 else "<toma3><toma>%s</toma></toma3>" % toma)
    ide = ("<ide><cUF>35</cUF><cCT>12345678</cCT><CFOP>5353</CFOP><natOp>PRESTACAO DE SERVICO</natOp><mod>57</mod>"
           "<serie>1</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%s</cDV>"
           "<tpAmb>1</tpAmb><tpCTe>%s</tpCTe><procEmi>0</procEmi><verProc>1.0</verProc><cMunEnv>3550308</cMunEnv>"
           "<xMunEnv>SAO PAULO</xMunEnv><UFEnv>SP</UFEnv><modal>01</modal><tpServ>0</tpServ>"
           "<cMunIni>3550308</cMunIni><xMunIni>SAO PAULO</xMunIni><UFIni>SP</UFIni><cMunFim>3304557</cMunFim>"
           "<xMunFim>RIO DE JANEIRO</xMunFim><UFFim>RJ</UFFim><retira>1</retira><indIEToma>1</indIEToma>%s</ide>"
           % (numero, dh_emi, key[-1], tp_cte, taker))
    emit = _carrier("<CRT>3</CRT>")
    parties = _party("rem", "enderReme", remetente, "REMETENTE LTDA")
    if expedidor:
        parties += _party("exped", "enderExped", expedidor, "EXPEDIDOR LTDA")
    if recebedor:
        parties += _party("receb", "enderReceb", recebedor, "RECEBEDOR LTDA")
    parties += _party("dest", "enderDest", destinatario, "DESTINATARIO LTDA")
    docs = "".join("<infNFe><chave>%s</chave></infNFe>" % nfe for nfe in nfe_keys)
    norm = ("<infCTeNorm><infCarga><vCarga>1000.00</vCarga><proPred>PECAS</proPred><infQ><cUnid>01</cUnid>"
            "<tpMed>PESO BRUTO</tpMed><qCarga>100.0000</qCarga></infQ></infCarga>%s"
            "<infModal versaoModal=\"4.00\"><rodo xmlns=\"%s\"><RNTRC>12345678</RNTRC></rodo></infModal>%s"
            "</infCTeNorm>" % ("<infDoc>%s</infDoc>" % docs if docs else "", NS,
                               "<infCteSub><chCte>%s</chCte></infCteSub>" % substitui if substitui else ""))
    inf = ("<infCte versao=\"4.00\" Id=\"CTe%s\">%s%s%s<vPrest><vTPrest>%s</vTPrest><vRec>%s</vRec></vPrest>"
           "<imp><ICMS><ICMS00><CST>00</CST><vBC>%s</vBC><pICMS>12.00</pICMS><vICMS>38.46</vICMS></ICMS00></ICMS>"
           "</imp>%s</infCte>" % (key, ide, emit, parties, vtprest, vtprest, vtprest, norm))
    supl = "<infCTeSupl><qrCodCTe>https://nfe.fazenda.sp.gov.br/CTeConsulta/qrCode?chCTe=%s&amp;tpAmb=1</qrCodCTe>" \
           "</infCTeSupl>" % key
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><cteProc xmlns=\"%s\" versao=\"4.00\"><CTe xmlns=\"%s\">%s%s%s"
           "</CTe>%s</cteProc>" % (NS, NS, inf, supl, SIGNATURE.format(id="CTe" + key), _protocol(key, cstat)))
    return SimpleNamespace(key=key, xml=xml.encode("utf-8"), schema="procCTe_v4.00.xsd")


def proc_cte_os(numero=202, toma="11222333000181", vtprest="1500.00", dh_emi="2026-07-12T08:00:00-03:00"):
    """A processed CT-e OS (cteOSProc) of passengers by road, the company its taker."""
    key = cte_key(numero, "67")
    ide = ("<ide><cUF>35</cUF><cCT>12345678</cCT><CFOP>5357</CFOP><natOp>FRETAMENTO</natOp><mod>67</mod>"
           "<serie>1</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%s</cDV>"
           "<tpAmb>1</tpAmb><tpCTe>0</tpCTe><procEmi>0</procEmi><verProc>1.0</verProc><cMunEnv>3550308</cMunEnv>"
           "<xMunEnv>SAO PAULO</xMunEnv><UFEnv>SP</UFEnv><modal>01</modal><tpServ>7</tpServ>"
           "<indIEToma>1</indIEToma></ide>" % (numero, dh_emi, key[-1]))
    emit = _carrier("<CRT>3</CRT>")
    taker = "<toma><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>TOMADOR</xNome>%s</toma>" % (toma, _address("enderToma"))
    inf = ("<infCte versao=\"4.00\" Id=\"CTe%s\">%s%s%s<vPrest><vTPrest>%s</vTPrest><vRec>%s</vRec></vPrest>"
           "<imp><ICMS><ICMS00><CST>00</CST><vBC>%s</vBC><pICMS>12.00</pICMS><vICMS>180.00</vICMS></ICMS00></ICMS>"
           "</imp><infCTeNorm><infServico><xDescServ>FRETAMENTO</xDescServ></infServico>"
           "<infModal versaoModal=\"4.00\"><rodoOS xmlns=\"%s\"><TAF>123456789012</TAF></rodoOS></infModal>"
           "</infCTeNorm></infCte>" % (key, ide, emit, taker, vtprest, vtprest, vtprest, NS))
    supl = "<infCTeSupl><qrCodCTe>https://nfe.fazenda.sp.gov.br/CTeConsulta/qrCode?chCTe=%s&amp;tpAmb=1</qrCodCTe>" \
           "</infCTeSupl>" % key
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><cteOSProc xmlns=\"%s\" versao=\"4.00\">"
           "<CTeOS xmlns=\"%s\" versao=\"4.00\">%s%s%s</CTeOS>%s</cteOSProc>"
           % (NS, NS, inf, supl, SIGNATURE.format(id="CTe" + key), _protocol(key)))
    return SimpleNamespace(key=key, xml=xml.encode("utf-8"), schema="procCTeOS_v4.00.xsd")


def proc_evento_cancelamento(key, n_seq=1, cstat="135", justificativa="Erro no valor da prestacao",
                             when="2026-07-11T10:00:00-03:00"):
    """The carrier's registered cancellation (110111) of a CT-e, as procEventoCTe."""
    event_id = "ID110111%s%03d" % (key, n_seq)
    evento = ("<eventoCTe xmlns=\"%s\" versao=\"4.00\"><infEvento Id=\"%s\"><cOrgao>35</cOrgao><tpAmb>1</tpAmb>"
              "<CNPJ>%s</CNPJ><chCTe>%s</chCTe><dhEvento>%s</dhEvento><tpEvento>110111</tpEvento>"
              "<nSeqEvento>%d</nSeqEvento><detEvento versaoEvento=\"4.00\"><evCancCTe>"
              "<descEvento>Cancelamento</descEvento><nProt>135260000000123</nProt><xJust>%s</xJust></evCancCTe>"
              "</detEvento></infEvento>%s</eventoCTe>"
              % (NS, event_id, CARRIER_CNPJ, key, when, n_seq, justificativa, SIGNATURE.format(id=event_id)))
    ret = ("<retEventoCTe versao=\"4.00\"><infEvento><tpAmb>1</tpAmb><verAplic>SP-CTe-1.0</verAplic>"
           "<cOrgao>35</cOrgao><cStat>%s</cStat><xMotivo>Evento registrado e vinculado a CT-e</xMotivo>"
           "<chCTe>%s</chCTe><tpEvento>110111</tpEvento><xEvento>Cancelamento</xEvento><nSeqEvento>%d</nSeqEvento>"
           "<dhRegEvento>%s</dhRegEvento><nProt>135260000000999</nProt></infEvento></retEventoCTe>"
           % (cstat, key, n_seq, when))
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><procEventoCTe xmlns=\"%s\" versao=\"4.00\">%s%s"
           "</procEventoCTe>" % (NS, evento, ret))
    return SimpleNamespace(key=key, xml=xml.encode("utf-8"), schema="procEventoCTe_v4.00.xsd")


def proc_gtve(numero=303, remetente="11222333000181", destinatario="11111111000191", toma="0", terceiro=None,
              dh_emi="2026-07-14T08:00:00-03:00"):
    """A processed GTV-e (GTVeProc): cash carried for the company. `toma` is the taker's code (0 the
    sender, 1 the recipient); `terceiro` a third party's CNPJ as the taker."""
    key = cte_key(numero, "64")
    taker = ("<tomaTerceiro><toma>4</toma><CNPJ>%s</CNPJ><IE>ISENTO</IE><xNome>TOMADOR</xNome>%s</tomaTerceiro>"
             % (terceiro, _address("enderToma")) if terceiro else "<toma><toma>%s</toma></toma>" % toma)
    ide = ("<ide><cUF>35</cUF><cCT>12345678</cCT><CFOP>5353</CFOP><natOp>TRANSPORTE DE VALORES</natOp>"
           "<mod>64</mod><serie>1</serie><nCT>%d</nCT><dhEmi>%s</dhEmi><tpImp>1</tpImp><tpEmis>1</tpEmis>"
           "<cDV>%s</cDV><tpAmb>1</tpAmb><tpCTe>4</tpCTe><verProc>1.0</verProc><cMunEnv>3550308</cMunEnv>"
           "<xMunEnv>SAO PAULO</xMunEnv><UFEnv>SP</UFEnv><modal>01</modal><tpServ>9</tpServ>"
           "<indIEToma>1</indIEToma><dhSaidaOrig>%s</dhSaidaOrig><dhChegadaDest>%s</dhChegadaDest>%s</ide>"
           % (numero, dh_emi, key[-1], dh_emi, dh_emi, taker))
    emit = _carrier()
    parties = (_party("rem", "enderReme", remetente, "REMETENTE LTDA")
               + _party("dest", "enderDest", destinatario, "DESTINATARIO LTDA"))
    detail = ("<detGTV><infEspecie><tpEspecie>1</tpEspecie><vEspecie>50000.00</vEspecie><tpNumerario>1"
              "</tpNumerario></infEspecie><qCarga>10.0000</qCarga><infVeiculo><placa>ABC1D23</placa>"
              "</infVeiculo></detGTV>")
    inf = "<infCte versao=\"4.00\" Id=\"CTe%s\">%s%s%s%s</infCte>" % (key, ide, emit, parties, detail)
    supl = "<infCTeSupl><qrCodCTe>https://nfe.fazenda.sp.gov.br/CTeConsulta/qrCode?chCTe=%s&amp;tpAmb=1</qrCodCTe>" \
           "</infCTeSupl>" % key
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><GTVeProc xmlns=\"%s\" versao=\"4.00\">"
           "<GTVe xmlns=\"%s\" versao=\"4.00\">%s%s%s</GTVe>%s</GTVeProc>"
           % (NS, NS, inf, supl, SIGNATURE.format(id="CTe" + key), _protocol(key)))
    return SimpleNamespace(key=key, xml=xml.encode("utf-8"), schema="procGTVe_v4.00.xsd")
