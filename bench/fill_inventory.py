#!/usr/bin/python3
"""Fills a Quillby-Lendra database made by the program with a school's worth of data, for the
inventory benchmark: `items` items whose photos cycle through the given JPEG data URLs, `students`
students and `loans` loans (signed, with a rules text), spread over two years, on the older half
of the items (the newest ones, first in the list, can be archived).

    fill_inventory.py DB PHOTOS_JSON ITEMS STUDENTS LOANS
"""
import datetime
import json
import random
import sqlite3
import sys
import uuid

db_path, photos_path, item_count, student_count, loan_count = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
photos = json.load(open(photos_path))
rng = random.Random(7)
db = sqlite3.connect(db_path)
categories = ['camera', 'light', 'display', 'sound', 'computer']
owners = ['school', 'school', 'school', 'personal', 'association']
first = ['Léa', 'Noah', 'Emma', 'Louis', 'Olivia', 'Arthur', 'Alice', 'Jules', 'Louise', 'Adam']
last = ['Martin', 'Dubois', 'Lambert', 'Dupont', 'Peeters', 'Janssens', 'Maes', 'Jacobs', 'Mertens', 'Willems']
rules = '\n'.join('Règle %d : le matériel est rendu propre, complet et à l’heure.' % i for i in range(1, 16))
signature = json.dumps([[[x, 20 + (x * 7) % 30] for x in range(0, 200, 4)] for _ in range(3)])

with db:
    item_ids = []
    for i in range(item_count):
        item_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        item_ids.append(item_id)
        owner = owners[i % len(owners)]
        db.execute('INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo,'
                   'created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)',
                   (item_id, 'Appareil %d' % i, categories[i % 5], owner, '' if owner == 'school' else 'M. Leroy',
                    1000 + i, 'Local %d' % (i % 40), 'SN-%06d' % i, 'État correct', photos[i % len(photos)],
                    '2026-01-01 08:%02d:%02d' % (i // 60 % 60, i % 60)))
    student_ids = []
    for i in range(student_count):
        student_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        student_ids.append(student_id)
        f, l = first[i % 10], last[(i // 10) % 10] + ('' if i < 100 else str(i))
        db.execute('INSERT INTO students(id,last_name,first_name,section,year,identity_key,email) VALUES (?,?,?,?,?,?,?)',
                   (student_id, l, f, 'Section %d' % (i % 12), str(1 + i % 3), 'k%d' % i, ''))
    start = datetime.date(2025, 9, 1)
    for i in range(loan_count):
        day = start + datetime.timedelta(days=rng.randrange(0, 600))
        end = day + datetime.timedelta(days=rng.randrange(0, 10))
        student = student_ids[i % len(student_ids)]
        returned = end.isoformat() if i % 5 else None
        db.execute('INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date,returned_date,cancelled,'
                   'mail_settings,anomalies,rules_snapshot,signer_name,signature_json,signed_at,item_snapshot) '
                   'VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)',
                   (str(uuid.UUID(int=rng.getrandbits(128), version=4)), item_ids[(i * 7919) % max(1, len(item_ids) // 2)], student,
                    'Étudiant %d · Section' % i, day.isoformat(), end.isoformat(), returned, 1 if i % 17 == 0 else 0,
                    '{}', '', rules, 'Signataire', signature, '1760000000000',
                    json.dumps({'name': 'Appareil', 'serial': 'SN', 'owner': 'school', 'owner_name': '',
                                'category': 'camera'})))
db.close()
