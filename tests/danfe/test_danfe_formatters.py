"""Money and CNPJ/CPF texts printed on the DANFE."""
import pytest


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("1234.5", "1.234,50"),
        ("-1234567.891", "-1.234.567,89"),
        ("2.675", "2,67"),  # the double is 2.67499..., printed as a fixed-point print rounds it
        ("0.005", "0,01"),  # the double is 0.005000...1
        ("1.005", "1,00"),
        ("0", "0,00"),
        ("999.999", "1.000,00"),
        ("1000000", "1.000.000,00"),
        ("123", "123,00"),
        ("-0.5", "-0,50"),
        ("12,5", "12,50"),  # a decimal comma is read as the point
        (".5", "0,50"),
        ("1e3", "1.000,00"),
        ("  42.1 ", "42,10"),
        ("", "0,00"),
        (None, "0,00"),
        ("   ", "   "),  # only an empty value counts as zero; blanks are not a number
        ("1.234,56", "1.234,56"),  # already Brazilian: not a number once the comma is a point
        ("abc", "abc"),
        ("12.5 kg", "12.5 kg"),
        ("nan", "nan"),
        ("inf", "inf"),
        ("1e999", "1e999"),
        ("1_000", "1_000"),
        ("١٢", "١٢"),  # digits of another script are not an amount
    ],
)
def test_money_br(main, value, expected):
    assert main.money_br(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("12345678000195", "12.345.678/0001-95"),
        ("12.345.678/0001-95", "12.345.678/0001-95"),
        ("12345678909", "123.456.789-09"),
        ("123.456.789-09", "123.456.789-09"),
        ("12ABC34501DE35", "12.ABC.345/01DE-35"),  # CNPJ with letters keeps the CNPJ mask
        ("12.abc.345/01de-35", "12.ABC.345/01DE-35"),
        ("1234567890", "1234567890"),  # neither length: bare digits
        ("123456789012345", "123456789012345"),
        # Letters count only in a 14-character CNPJ; anything else is read by its digits.
        ("12345678909X", "123.456.789-09"),
        ("X12345678000195", "12.345.678/0001-95"),
        ("ABC1234", "1234"),
        ("isento", ""),
        ("", ""),
        (None, ""),
    ],
)
def test_format_cnpj_cpf(main, value, expected):
    assert main.format_cnpj_cpf(value) == expected


@pytest.mark.parametrize(
    ("formatter", "value", "expected"),
    [
        # Unit values: at least 2 decimals, more only where the document has them, up to 10.
        ("unit_value_br", "16.2500000000", "16,25"),
        ("unit_value_br", "16.2537", "16,2537"),
        ("unit_value_br", "0.0000001000", "0,0000001"),  # a tiny price is not 0,00
        ("unit_value_br", "1234567.5", "1.234.567,50"),
        ("unit_value_br", "3", "3,00"),
        ("unit_value_br", "0.12345678905", "0,1234567891"),  # beyond 10 decimals: rounded
        ("unit_value_br", "-2.5", "-2,50"),
        ("unit_value_br", "", ""),
        ("unit_value_br", None, ""),
        ("unit_value_br", "abc", "abc"),
        ("unit_value_br", "1e999999999", "1e999999999"),
        # Quantities: likewise, up to 4.
        ("quantity_br", "8.0000", "8,00"),
        ("quantity_br", "1.5", "1,50"),
        ("quantity_br", "0.125", "0,125"),
        ("quantity_br", "100000.0000", "100.000,00"),
        ("quantity_br", "2.12345", "2,1235"),
        ("quantity_br", "1,5", "1,50"),
        ("format_cep", "01001000", "01001-000"),
        ("format_cep", "1001000", "1001000"),
        ("format_cep", "", ""),
        ("format_phone", "1133334444", "(11) 3333-4444"),
        ("format_phone", "19988887777", "(19) 98888-7777"),
        ("format_phone", "33334444", "3333-4444"),
        ("format_phone", "+55 (11) 3333-4444 ramal", "551133334444"),
        ("format_phone", "", ""),
        ("format_nf_number", "124", "000.000.124"),
        ("format_nf_number", "999999999", "999.999.999"),
        ("format_nf_number", "", ""),
    ],
)
def test_value_texts(main, formatter, value, expected):
    assert getattr(main, formatter)(value) == expected
