-- ZEM 19 on PostgreSQL: what the server's own history tells about grade changes and sign-ins.
-- Not part of the set-up; run it as the database's owner when an audit question comes up
-- (zem-admin history and signins answer the same for an embedded database):
--   psql -X -v ON_ERROR_STOP=1 -d zem -v Sheet=101 -v Since=2026-12-01 -f history-queries.sql
-- Sheet: the grade record (id_mark_mag) whose whole story is shown. Since: the first day of
-- the unaudited changes and sentences and the sign-ins listed; an empty Since (-v Since=)
-- lists them all.
\set ON_ERROR_STOP 1

-- 1. The grade record's story, side by side: every row version the trigger kept, as the
--    columns that changed, and every sentence the desk wrote, in the order they happened.
SELECT h.changed_at AS happened, 'server' AS source, h.db_login || '@' || coalesce(h.host, '')
        AS who,
    coalesce((SELECT string_agg(format('%s: %s -> %s', n.key,
                  coalesce(o.value #>> '{}', 'NULL'), coalesce(n.value #>> '{}', 'NULL')), '; '
                  ORDER BY n.key)
              FROM jsonb_each(h.new_values) AS n
              LEFT JOIN jsonb_each(h.old_values) AS o ON o.key = n.key
              WHERE o.value IS DISTINCT FROM n.value), '(no column changed)') AS what,
    h.db_transaction
FROM mark_mag_history AS h
WHERE h.id_mark_mag = CAST(:'Sheet' AS integer)
UNION ALL
SELECT l.log_time, 'desk', coalesce(l.zem_user, '') || '@' || coalesce(l.comp, '') || ' ('
        || coalesce(l.db_login, '?') || ')', l.descr, l.db_transaction
FROM zem_log AS l
WHERE l."table" = 'mark_mag' AND l.row_id = CAST(:'Sheet' AS integer)
ORDER BY happened, source DESC;

-- Whether a value of an audit sentence describes a value the server kept: "NULL" is NULL or
-- an empty text; a date column's value is its date (dd.MM.yyyy, d.M.yyyy or yyyy-MM-dd); a
-- number is its value; a text is itself. Made for this session only.
CREATE FUNCTION pg_temp.zem_describes(p_text text, p_value jsonb, p_field text)
RETURNS boolean
LANGUAGE plpgsql IMMUTABLE
AS $$
DECLARE
    parts text[];
BEGIN
    IF p_text = 'NULL' THEN
        RETURN p_value IS NULL OR p_value = 'null'::jsonb OR p_value = '""'::jsonb;
    ELSIF p_value IS NULL OR p_value = 'null'::jsonb THEN
        RETURN false;
    ELSIF p_field IN ('p36', 'zem_update') THEN
        parts := regexp_match(p_text, '^([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{4})$');
        IF parts IS NOT NULL THEN
            RETURN make_date(parts[3]::int, parts[2]::int, parts[1]::int)
                = left(p_value #>> '{}', 10)::date;
        END IF;
        parts := regexp_match(p_text, '^([0-9]{4})-([0-9]{2})-([0-9]{2})$');
        RETURN parts IS NOT NULL AND make_date(parts[1]::int, parts[2]::int, parts[3]::int)
            = left(p_value #>> '{}', 10)::date;
    ELSIF jsonb_typeof(p_value) = 'number' THEN
        RETURN p_text ~ '^-?[0-9]+([.,][0-9]+)?$'
            AND replace(p_text, ',', '.')::numeric = (p_value #>> '{}')::numeric;
    END IF;
    RETURN p_value #>> '{}' = p_text;
EXCEPTION WHEN OTHERS THEN
    -- A sentence's value that is no date at all (31.02.2026) describes nothing.
    RETURN false;
END;
$$;

-- 2. The changes the server saw that the audit sentences of their transaction do not describe
--    field by field (Поле "<field>" изменило значение "<old>" на "<new>".): edits made
--    outside the program, whatever audit rows they came with.
SELECT h.changed_at, h.id_mark_mag, h.db_login || '@' || coalesce(h.host, '') AS who,
    coalesce((SELECT string_agg(format('%s: %s -> %s', n.key,
                  coalesce(o.value #>> '{}', 'NULL'), coalesce(n.value #>> '{}', 'NULL')), '; '
                  ORDER BY n.key)
              FROM jsonb_each(h.new_values) AS n
              LEFT JOIN jsonb_each(h.old_values) AS o ON o.key = n.key
              WHERE o.value IS DISTINCT FROM n.value), '(no column changed)') AS what
FROM mark_mag_history AS h
WHERE (nullif(:'Since', '') IS NULL OR h.changed_at >= CAST(nullif(:'Since', '') AS date))
    AND EXISTS (SELECT 1 FROM jsonb_each(h.new_values) AS n
        LEFT JOIN jsonb_each(h.old_values) AS o ON o.key = n.key
        WHERE o.value IS DISTINCT FROM n.value
            AND NOT EXISTS (SELECT 1 FROM zem_log AS l,
                    regexp_match(l.descr, '^Поле "([^"]*)" изменило значение "(.*)" на "(.*)"\.$')
                        AS m
                WHERE l."table" = 'mark_mag' AND l.row_id = h.id_mark_mag
                    AND l.db_transaction = h.db_transaction AND lower(m[1]) = n.key
                    AND pg_temp.zem_describes(m[2], o.value, n.key)
                    AND pg_temp.zem_describes(m[3], n.value, n.key)))
ORDER BY h.changed_at, h.id_history;

-- 3. The audit sentences of grade records that describe no change the server saw in their
--    transaction: rows written beside a change, or without one, to cover it.
SELECT l.log_time, l.row_id, coalesce(l.zem_user, '') || '@' || coalesce(l.comp, '') || ' ('
        || coalesce(l.db_login, '?') || ')' AS who, l.descr
FROM zem_log AS l
WHERE l."table" = 'mark_mag'
    AND (nullif(:'Since', '') IS NULL OR l.log_time >= CAST(nullif(:'Since', '') AS date))
    AND NOT EXISTS (SELECT 1 FROM mark_mag_history AS h, jsonb_each(h.new_values) AS n,
            jsonb_each(h.old_values) AS o,
            regexp_match(l.descr, '^Поле "([^"]*)" изменило значение "(.*)" на "(.*)"\.$') AS m
        WHERE h.id_mark_mag = l.row_id AND h.db_transaction = l.db_transaction
            AND o.key = n.key AND o.value IS DISTINCT FROM n.value AND lower(m[1]) = n.key
            AND pg_temp.zem_describes(m[2], o.value, n.key)
            AND pg_temp.zem_describes(m[3], n.value, n.key))
ORDER BY l.log_time, l.id_log;

-- 4. The sign-in attempts that GET_USER answered, oldest first: the address the client claims
--    and the one the server saw.
SELECT signed_at, login, outcome, address, seen_address, computer, program
FROM zem_signin
WHERE nullif(:'Since', '') IS NULL OR signed_at >= CAST(nullif(:'Since', '') AS date)
ORDER BY signed_at, id_signin;
