SELECT a AS y, b FROM t ORDER BY y, a + 1, a;
SELECT * FROM t ORDER BY x;
SELECT db@o.t.c FROM db@o.t;
SELECT t.*, a FROM o.t