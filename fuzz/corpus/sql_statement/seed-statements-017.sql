INSERT INTO o.t (a, b) VALUES ('x', ?);
UPDATE t SET a = 1, b = NULL WHERE c <> 2;
UPDATE db@t SET a = a + 1;;
DELETE FROM t WHERE a IN (1, 2, 'x') AND b NOT IN (SELECT c FROM u)