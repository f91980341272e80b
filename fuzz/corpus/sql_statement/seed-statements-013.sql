SELECT /* fast */ TOP 10 DISTINCT a, b AS x FROM t ORDER BY 2 DESC;
SELECT ALL a "label", b 'text', c d FROM t;
SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k;
SELECT * FROM a x LEFT OUTER JOIN b y ON x.k = y.k, c