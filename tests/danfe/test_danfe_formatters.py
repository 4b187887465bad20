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
